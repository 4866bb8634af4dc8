// SPDX-License-Identifier: MIT
// A small text-editing window for the end-to-end tests: a plain-text field that takes
// focus when shown and prints its whole text as one JSON line on every change, so a
// test reads what was pasted into it from the program's standard output.
//
//   pallex-test-editor [--class NAME] [--title TITLE] [--terminal]
//                      [--clipboard-text TEXT] [--clipboard-png FILE]
//
// --class      the window's WM_CLASS class (the application name a window manager shows),
//              and its app id as a native Wayland window
// --terminal   behave like a terminal: Ctrl+Shift+V pastes, Ctrl+V does not
// --clipboard-text, --clipboard-png
//              take the clipboard at start and offer the text and the PNG bytes as two
//              formats (text/plain and image/png), served as long as this program runs
//
// Lines written: {"event":"ready","window":ID} once the field has focus,
// {"event":"text","text":"..."} after every change, {"event":"focus","in":BOOL} on focus
// changes, {"event":"ignoredPaste"} for a Ctrl+V in terminal mode.
#include <QApplication>
#include <QClipboard>
#include <QCommandLineParser>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QMimeData>
#include <QPlainTextEdit>

#include <cstdio>

namespace {

void emitLine(const QJsonObject &object)
{
    const QByteArray line = QJsonDocument(object).toJson(QJsonDocument::Compact);
    std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

class Field : public QPlainTextEdit {
public:
    explicit Field(bool isTerminal)
        : isTerminal_(isTerminal)
    {
        connect(this, &QPlainTextEdit::textChanged, this, [this] {
            emitLine({ { "event", "text" }, { "text", toPlainText() } });
        });
    }

protected:
    void keyPressEvent(QKeyEvent *event) override
    {
        if (isTerminal_) {
            const auto modifiers = event->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier);
            if (event->key() == Qt::Key_V && modifiers == (Qt::ControlModifier | Qt::ShiftModifier)) {
                paste();
                return;
            }
            if (event->matches(QKeySequence::Paste)) {
                emitLine({ { "event", "ignoredPaste" } });
                return;
            }
        }
        QPlainTextEdit::keyPressEvent(event);
    }
    void focusInEvent(QFocusEvent *event) override
    {
        QPlainTextEdit::focusInEvent(event);
        emitLine({ { "event", "focus" }, { "in", true } });
        if (!announced_) {
            announced_ = true;
            emitLine({ { "event", "ready" }, { "window", static_cast<qint64>(window()->winId()) } });
        }
    }
    void focusOutEvent(QFocusEvent *event) override
    {
        QPlainTextEdit::focusOutEvent(event);
        emitLine({ { "event", "focus" }, { "in", false } });
    }

private:
    bool isTerminal_;
    bool announced_ = false;
};

} // namespace

int main(int argc, char **argv)
{
    // The class must be known before the first window is created.
    QString className = QStringLiteral("PallexTestEditor");
    for (int i = 1; i + 1 < argc; ++i)
        if (qstrcmp(argv[i], "--class") == 0) {
            className = QString::fromLocal8Bit(argv[i + 1]);
            QGuiApplication::setDesktopFileName(className);
        }
    QApplication::setApplicationName(className);
    QApplication app(argc, argv);

    QCommandLineParser parser;
    parser.addOptions({
        { "class", "WM_CLASS class of the window.", "name" },
        { "title", "Window title.", "title", "Test editor" },
        { "terminal", "Paste with Ctrl+Shift+V only." },
        { "clipboard-text", "Text to put on the clipboard.", "text" },
        { "clipboard-png", "PNG file to put on the clipboard.", "file" },
    });
    parser.process(app);

    if (parser.isSet("clipboard-text") || parser.isSet("clipboard-png")) {
        auto *mime = new QMimeData;
        if (parser.isSet("clipboard-text"))
            mime->setData(QStringLiteral("text/plain"), parser.value("clipboard-text").toUtf8());
        if (parser.isSet("clipboard-png")) {
            QFile png(parser.value("clipboard-png"));
            if (!png.open(QIODevice::ReadOnly)) {
                std::fprintf(stderr, "cannot read %s\n", qPrintable(png.fileName()));
                return 2;
            }
            mime->setData(QStringLiteral("image/png"), png.readAll());
        }
        QApplication::clipboard()->setMimeData(mime);
    }

    Field field(parser.isSet("terminal"));
    field.setWindowTitle(parser.value("title"));
    field.resize(480, 240);
    field.move(40, 200);
    field.show();
    field.raise();
    field.activateWindow();
    field.setFocus();
    return app.exec();
}

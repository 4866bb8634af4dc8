// SPDX-License-Identifier: MIT
#include <QApplication>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Pallex"));
    QApplication::setOrganizationDomain(QStringLiteral("com.northquill.pallex"));
    QApplication::setQuitOnLastWindowClosed(false);
    return 0;
}

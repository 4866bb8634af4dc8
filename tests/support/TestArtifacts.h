// SPDX-License-Identifier: MIT
#pragma once

#include <QDir>
#include <QString>

namespace pallex::test {

// Where a test keeps what a person should look at afterwards (screenshots):
// $PALLEX_ARTIFACT_DIR, else test-artifacts/ in the build folder. The folder is made
// on first use.
inline QString artifactPath(const QString &name)
{
    QString folder = qEnvironmentVariable("PALLEX_ARTIFACT_DIR");
    if (folder.isEmpty())
        folder = QStringLiteral(PALLEX_BINARY_DIR "/test-artifacts");
    QDir().mkpath(folder);
    return QDir(folder).filePath(name);
}

} // namespace pallex::test

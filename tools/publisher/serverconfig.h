#pragma once

#include <QString>

// nginx configuration for serving a release to updaters, filled from the templates in server/.
// Paths may hold blanks and most other characters: they are written quoted.
namespace ServerConfig {

// A server block for an existing nginx. listen: "PORT" or "ADDRESS:PORT".
// Returns an empty text with *errorString set on failure.
QString nginxSite(const QString &releaseDir, const QString &listen, QString *errorString);

// A whole nginx.conf for a private instance run as `nginx -p PREFIX -c PREFIX/nginx.conf`.
QString nginxStandalone(const QString &releaseDir, const QString &listen, const QString &prefix,
                        QString *errorString);

} // namespace ServerConfig

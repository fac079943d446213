/*
 * Stands in for the update server in tests. A FakeHttpServer's handler sends sync-start requests
 * to masterAnswer, sends per-file requests to fileAnswer when it is set or else to the files
 * table, and answers anything else with 404. Tests set these answers before the updater runs.
 * Afterwards they read the recorded requests back through fileRequests and syncStarts. Requests
 * are told apart only by the target's prefix, and a file's path is the percent-decoded text after
 * "&dl=".
 */
#pragma once

// An update server for the updater's tests: the master list answer and one answer per file.

#include "fakehttpserver.h"
#include "inventory/package.h"

#include <QHash>
#include <QUrl>

#include <functional>

using Response = FakeHttpServer::Response;
using Request = FakeHttpServer::Request;

inline const QByteArray StartPrefix = "/wqsync/wqsyncstart.php?";
inline const QByteArray FilePrefix = "/wqsync/wqsync.php?";

inline bool isSyncStart(const Request &r)
{
    return r.target.startsWith(StartPrefix);
}

// The path a per-file request asks for.
inline QString requestedFile(const Request &r)
{
    const int at = r.target.indexOf("&dl=");
    // at + 4 skips the four characters of "&dl=". A target without it gives an empty path, which
    // fileRequests still lists.
    return at < 0 ? QString() : QUrl::fromPercentEncoding(r.target.mid(at + 4));
}

// An update server: the master list answer, and one answer per file path.
struct ScriptedServer
{
    ScriptedServer()
    {
        server.setHandler([this](const Request &r) {
            if (isSyncStart(r))
                return masterAnswer(r);
            if (r.target.startsWith(FilePrefix)) {
                const QString file = requestedFile(r);
                // Once set, fileAnswer takes every file request and the files table is no longer
                // looked at.
                if (fileAnswer)
                    return fileAnswer(file);
                return files.contains(file) ? files.value(file) : Response::status(404);
            }
            return Response::status(404);
        });
    }

    void setMasterList(const QByteArray &listText)
    {
        const QByteArray packed = Package::pack(listText);
        // Packed once here, so every later sync start gets the same bytes until the list is set
        // again.
        masterAnswer = [packed](const Request &) { return Response::ok(packed); };
    }

    QStringList fileRequests() const
    {
        QStringList list;
        for (const Request &r : server.requests()) {
            if (r.target.startsWith(FilePrefix))
                list.append(requestedFile(r));
        }
        return list;
    }

    int syncStarts() const
    {
        int n = 0;
        for (const Request &r : server.requests())
            n += isSyncStart(r) ? 1 : 0;
        return n;
    }

    FakeHttpServer server;
    // Until setMasterList is called, a sync start gets an empty packed list.
    std::function<Response(const Request &)> masterAnswer
        = [](const Request &) { return Response::ok(Package::pack(QByteArray())); };
    std::function<Response(const QString &)> fileAnswer;
    QHash<QString, Response> files;
};

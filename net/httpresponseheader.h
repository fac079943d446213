#pragma once

#include <QMetaType>
#include <QString>

// The parts of a response header that the update logic looks at.
class HttpResponseHeader
{
public:
    HttpResponseHeader() = default;
    HttpResponseHeader(int statusCode, bool hasContentLength, qint64 contentLength,
                       const QString &reasonPhrase = QString())
        : m_statusCode(statusCode)
        , m_hasContentLength(hasContentLength)
        , m_contentLength(contentLength)
        , m_reasonPhrase(reasonPhrase)
    {}

    int statusCode() const { return m_statusCode; }
    bool hasContentLength() const { return m_hasContentLength; }
    qint64 contentLength() const { return m_contentLength; }
    QString reasonPhrase() const { return m_reasonPhrase; }

private:
    int m_statusCode = 0;
    bool m_hasContentLength = false;
    qint64 m_contentLength = 0;
    QString m_reasonPhrase;
};

Q_DECLARE_METATYPE(HttpResponseHeader)

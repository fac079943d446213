#pragma once

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QPair>
#include <QString>

// The parts of a response header that the update logic looks at.
class HttpResponseHeader
{
public:
    using Fields = QList<QPair<QByteArray, QByteArray>>;

    HttpResponseHeader() = default;
    HttpResponseHeader(int statusCode, bool hasContentLength, qint64 contentLength,
                       const QString &reasonPhrase = QString(), const Fields &fields = {})
        : m_statusCode(statusCode)
        , m_hasContentLength(hasContentLength)
        , m_contentLength(contentLength)
        , m_reasonPhrase(reasonPhrase)
        , m_fields(fields)
    {
    }

    int statusCode() const { return m_statusCode; }
    bool hasContentLength() const { return m_hasContentLength; }
    qint64 contentLength() const { return m_contentLength; }
    QString reasonPhrase() const { return m_reasonPhrase; }
    // The value of the first field of that name (compared without case), trimmed; empty when
    // there is none.
    QByteArray value(const QByteArray &name) const
    {
        for (const auto &field : m_fields) {
            if (field.first.compare(name, Qt::CaseInsensitive) == 0)
                return field.second;
        }
        return QByteArray();
    }
    const Fields &fields() const { return m_fields; }

private:
    int m_statusCode = 0;
    bool m_hasContentLength = false;
    qint64 m_contentLength = 0;
    QString m_reasonPhrase;
    Fields m_fields;
};

Q_DECLARE_METATYPE(HttpResponseHeader)

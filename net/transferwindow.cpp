/*
 * Keeps requests for the next few files of an update in flight. take() drops the queued entries
 * unless they are still the head of the given list, tops the queue up to the window size with new
 * requests, and hands out the front transfer.
 */
#include "transferwindow.h"

#include "net/downloadsink.h"
#include "net/httpconnection.h"

TransferWindow::TransferWindow(HttpConnection &connection, SinkFactory makeSink,
                               PathFactory requestPath)
    : m_connection(connection)
    , m_makeSink(std::move(makeSink))
    , m_requestPath(std::move(requestPath))
{
}

TransferWindow::~TransferWindow() = default;

TransferWindow::Transfer TransferWindow::take(const QStringList &files)
{
    // What is on the wire must be the head of the list, or none of it is of use.
    for (size_t i = 0; i < m_entries.size(); ++i) {
        if (qsizetype(i) >= files.size() || files.at(qsizetype(i)) != m_entries[i].file) {
            clear();
            break;
        }
    }
    // Example: with a size of 3, five files and two already queued, only files[2] is requested;
    // with one file left, nothing new is requested.
    const qsizetype wanted = qMin<qsizetype>(m_size, files.size());
    for (qsizetype i = qsizetype(m_entries.size()); i < wanted; ++i) {
        Entry entry;
        entry.file = files.at(i);
        entry.transfer.sink = m_makeSink(entry.file);
        entry.transfer.requestId
            = m_connection.get(m_requestPath(entry.file), entry.transfer.sink.get(),
                               entry.transfer.sink->requestFields());
        m_entries.push_back(std::move(entry));
    }
    // This is empty only when `files` is empty; the caller then gets requestId 0 and no sink.
    if (m_entries.empty())
        return {};
    Transfer first = std::move(m_entries.front().transfer);
    m_entries.pop_front();
    return first;
}

void TransferWindow::clear()
{
    if (m_entries.empty())
        return;
    m_connection.cancelPending();
    m_entries.clear();
}

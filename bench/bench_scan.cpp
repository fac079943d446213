// Scans a folder the way the updater does and prints how long it took.
// Usage: bench_scan DIR

#include "synclist/synclist.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_scan DIR\n");
        return 2;
    }
    const QString root = QDir::cleanPath(QFileInfo(QString::fromLocal8Bit(argv[1])).absoluteFilePath());

    QElapsedTimer timer;
    timer.start();
    SyncList list(root, 0, 0);
    list.setMode(SyncList::ScanOnly);
    list.start();
    // Poll like the updater does, so the figure includes the same hand-over.
    while (!list.isDone())
        QThread::msleep(5);
    list.wait();
    const qint64 ms = timer.elapsed();
    std::printf("files %d seconds %.3f\n", list.count(), double(ms) / 1000.0);
    return 0;
}

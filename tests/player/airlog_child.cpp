// Writes records into the log folder given as argument, as fast as the
// writer takes them, until it is killed.
#include "AirLogChild.h"

#include <QCoreApplication>
#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    AirLogWriter writer(QString::fromLocal8Bit(argv[1]));
    for (int i = 0;; ++i) {
        writer.Queue(airlogchild::Nth(i));
        // a few queued at a time: none is ever dropped for a full queue
        if (i % 8 == 7)
            writer.WaitIdle(60000);
    }
}

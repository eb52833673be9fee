#include "prefs/uMisc.h"

#include <QCoreApplication>
#include <QThread>
#include <chrono>

uint32_t TickCount32()
{
    using namespace std::chrono;
    return uint32_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void Delay(uint32_t Ms, bool ProcessMessages)
{
    const uint32_t start = TickCount32();
    do {
        if (ProcessMessages) {
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            // Sleep a little between rounds rather than spinning a core; the
            // remaining time is still honoured to the millisecond.
            QThread::usleep(500);
        }
    } while (uint32_t(TickCount32() - start) <= Ms);
}

QString IifStr(bool Condition, const QString& A, const QString& B)
{
    return Condition ? A : B;
}

int32_t IifInt(bool Condition, int32_t A, int32_t B)
{
    return Condition ? A : B;
}

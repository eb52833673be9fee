// The program's small helpers: a wait that keeps the window responsive and
// two value pickers.
#pragma once

#include <QString>
#include <cstdint>

// Returns after Ms milliseconds; with ProcessMessages on, pending events
// (timers, input, MIDI notifications) are handled meanwhile, at least once.
void Delay(uint32_t Ms, bool ProcessMessages);
// Milliseconds since an arbitrary start, 32 bits, wrapping.
uint32_t TickCount32();

QString IifStr(bool Condition, const QString& A, const QString& B);
int32_t IifInt(bool Condition, int32_t A, int32_t B);

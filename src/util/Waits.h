// Waits in the system's ticks that keep the event loop turning (was uFileLib).
#pragma once

namespace velm {

void WaitTicks(int ticks);  // ticks of 1/18 s in whole slices of at most 250 ms, pumping the loop

}  // namespace velm

// Hooks for tests and test tools only; the product never calls them.
#pragma once

#include <chrono>

// The pause before the FPGA-version query (the product always waits 1.0 s).
void SetFpgaQueryPauseForTesting(std::chrono::milliseconds pause);
// Whether a module data transfer task exists (started and not yet ended).
bool IsDataTaskRunning();
// Waits until no data transfer task exists.
void WaitForDataTask();
// Every field of the protocol state back to its start-up value, the receiver and the
// pause included (a test process runs many protocols one after another).
void ResetProtocolStateForTesting();

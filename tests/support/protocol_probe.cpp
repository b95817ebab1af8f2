#include "protocol_probe.h"

#include <mutex>

#include "command_builders.h"
#include "module_records.h"
#include "protocol.h"
#include "protocol_internal.h"

bool AwaitsClosingLine(const std::string& line) {
    ProtocolStateData& s = ProtocolState();
    // A data task writes the list under the lock, and may be at it while this asks.
    const std::lock_guard<std::mutex> guard(s.lock);
    const int32_t count = TheCommandList().count;
    if (count == 0 || !s.awaiting || s.lastCode != CodeCommand) {
        return false;
    }
    // Only the closing list ends the update.
    const char* last = GetCommand(count - 1);
    if (!IsLoaderExitCommand(last) && !IsResetCommand(last)) {
        return false;
    }
    const char* next = GetCommand(s.commandIndex);
    return next != nullptr && line == next;
}

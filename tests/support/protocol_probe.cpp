#include "protocol_probe.h"

#include "command_builders.h"
#include "module_records.h"
#include "protocol.h"
#include "protocol_internal.h"

bool AwaitsClosingLine(const std::string& line) {
    const ProtocolStateData& s = ProtocolState();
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

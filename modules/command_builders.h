// Every console command line the utility sends is made here, straight into the
// fixed slots of the command list. Builders return the list's new line count.
#pragma once

#include <cstdint>

extern const char* const EnvKeyTable[4];
extern const char* const ModuleKeyTable[5];
extern const char* const LoaderCommandTable[2];
extern const uint32_t FillSizeTable[6];

inline constexpr uint32_t kHeaderLevel = 0xFFFFFFFF;
inline constexpr int32_t kReadEnvLines = 34;

int32_t BuildReadEnvCommands();
int32_t BuildWriteEnvCommands(bool append, uint32_t index);
int32_t BuildFillBufferCommand(bool append, uint8_t id);
int32_t BuildScriptCommands(uint8_t id);
int32_t BuildFinishCommands(bool append);
int32_t BuildFpgaVersionCommand(bool append);
int32_t BuildAnswers(const char* line);
bool IsLoaderExitCommand(const char* line);
bool IsResetCommand(const char* line);

// Whether the package's script for this module stays within the command list once
// the module's other lines are added (at most 37 lines, 38 for the last module of
// the update list), with every line at most maxLineLength characters (and never
// more than a slot holds). A module the package does not carry fits.
bool ScriptFits(uint8_t id, bool lastModule, uint32_t maxLineLength);

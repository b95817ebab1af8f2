#include "protocol_fixture.h"

#include <chrono>

#include "protocol.h"
#include "protocol_testing.h"

std::vector<std::string> EnvReadKeys() {
    std::vector<std::string> keys = {"header_ver", "vendor", "product", "model"};
    for (int slot = 0; slot < 6; ++slot) {
        for (const char* key : {"file_ver", "file_date", "file_size", "file_crc", "file_group"}) {
            keys.push_back(key + std::to_string(slot));
        }
    }
    return keys;
}

Env CameraEnv(const std::map<int, std::string>& versions, int vendor, int product, int model) {
    Env env = {{"header_ver", "2"},
               {"vendor", std::to_string(vendor)},
               {"product", std::to_string(product)},
               {"model", std::to_string(model)}};
    for (const auto& [slot, version] : versions) {
        const std::string n = std::to_string(slot);
        env["file_ver" + n] = version;
        env["file_date" + n] = "0";
        env["file_size" + n] = "00000000";
        env["file_crc" + n] = "00000000";
        env["file_group" + n] = "00000000";
    }
    return env;
}

void ProtocolTest::SetUp() {
    ResetProtocolStateForTesting();
    SetFpgaQueryPauseForTesting(std::chrono::milliseconds(0));
    InitProtocol(&events);
    events.Clear();
}

void ProtocolTest::TearDown() {
    WaitForDataTask();
    DetachCamera();
    ResetProtocolStateForTesting();
}

void ExpectHeader(const ReportBytes& report, uint8_t kind, uint8_t code, uint32_t length,
                  int32_t size) {
    EXPECT_EQ(report, ControlHeader(kind, code, length, size));
}

void ProtocolTest::PlayCommand(RecordingHidDevice& camera, const std::string& line,
                               const std::string& output) {
    const auto length = static_cast<uint32_t>(line.size());
    const int32_t size = camera.OutputReportSize();
    SCOPED_TRACE(line);
    ExpectHeader(camera.Last(), ReportRequest, CodeCommand, length, size);
    Feed(ReadyReply(CodeCommand, length));
    ExpectHeader(camera.Last(), ReportConfirm, CodeCommand, length, size);
    Feed(GoReply(CodeCommand));
    EXPECT_EQ(BytesText(camera.Last()), line);
    Feed(TextBytes(line + "\r\n"));  // the console's echo
    if (!output.empty()) {
        Feed(TextBytes(output));
    }
    Feed(DoneReply(CodeCommand));
}

void ProtocolTest::ArriveWithEnv(RecordingHidDevice& camera, const Env& env) {
    ASSERT_TRUE(camera.Attach());
    for (const std::string& key : EnvReadKeys()) {
        const auto it = env.find(key);
        const std::string output = it != env.end() ? key + "=" + it->second + "\r\n"
                                                   : "## Error: \"" + key + "\" not defined\r\n";
        PlayCommand(camera, "printenv " + key, output);
    }
}

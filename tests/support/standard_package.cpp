/*
 * Fills in plans for test packages and the matching camera setup, without building or sending
 * anything itself. TwoModulePackage goes through TestModule and TestPackage, while TestCameraEnv
 * supplies the environment that a caller hands to SimConfig, so both sides state the same vendor
 * and product.
 */
#include "standard_package.h"

#include <utility>

ModulePlan TestModule(uint8_t id, uint32_t version, size_t size, std::string script) {
    ModulePlan m;
    m.id = id;
    m.version = version;
    m.date = kTestModuleDate;
    // Id and size both enter the seed: module 2 with 3000 bytes uses 3102, module 5 with 5000
    // bytes uses 5105.
    m.data = PatternBytes(size, 100u + id + static_cast<uint32_t>(size));
    m.script = std::move(script);
    return m;
}

HeaderPlan TestPackage(std::vector<ModulePlan> modules) {
    HeaderPlan plan;
    plan.vendor = kTestVendor;
    plan.product = kTestProduct;
    plan.model = kTestModel;
    plan.modules = std::move(modules);
    return plan;
}

HeaderPlan TwoModulePackage(size_t firstSize, size_t secondSize) {
    return TestPackage({TestModule(2, 0x02000000, firstSize, "echo two\r"),
                        TestModule(5, 0x05000000, secondSize)});
}

Env TestCameraEnv(const std::string& loader) {
    return {{"header_ver", "2"},
            {"vendor", std::to_string(kTestVendor)},
            {"product", std::to_string(kTestProduct)},
            {"file_ver1", loader},
            {"file_size1", "00001000"}};
}

SimCameraConfig SimConfig(uint32_t outputReportSize, Env env) {
    SimCameraConfig config;
    config.outputReportSize = outputReportSize;
    config.inputReportSize = 64;
    config.environment = std::move(env);
    return config;
}

// The package and camera that the whole-update tests share: a camera that states
// vendor 1, product 2 and no model number, with a loader of 1.0.3.1, and packages for
// those numbers built from a module id, a version and a size.
//
// Typical use:
//   ScratchFile file(BuildPackage(TwoModulePackage(3000, 5000)));
//   SimCamera camera(SimConfig(64, TestCameraEnv()));
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "package_builder.h"
#include "sim_camera_core.h"

using Env = std::map<std::string, std::string>;

inline constexpr uint16_t kTestVendor = 1;
inline constexpr uint16_t kTestProduct = 2;
inline constexpr uint16_t kTestModel = 3;
// Every test module's date; the camera gets it as "setenv file_dateN  123456789ABCDEF".
inline constexpr uint64_t kTestModuleDate = 0x0123456789ABCDEFull;

// A module of `size` pattern bytes, which differ from id to id and size to size.
ModulePlan TestModule(uint8_t id, uint32_t version, size_t size, std::string script = "");

// A package for the test numbers (vendor 1, product 2, model 3) with these modules.
HeaderPlan TestPackage(std::vector<ModulePlan> modules);

// Module 2 (version 2.0.0.0, firstSize bytes, the one-line script "echo two"), then
// module 5 (version 5.0.0.0, secondSize bytes, no script).
HeaderPlan TwoModulePackage(size_t firstSize, size_t secondSize);

// The camera's environment as printenv prints it: header version 2, vendor 1,
// product 2, the loader (module 1, 0x1000 bytes) at `loader`. It states no model, so an
// update's closing list begins with "setenv model 3" and "saveenv".
Env TestCameraEnv(const std::string& loader = "1.0.3.1");

// A simulated camera with this output report size and environment, 64-byte input
// reports and the default FPGA version "3323".
SimCameraConfig SimConfig(uint32_t outputReportSize, Env env);

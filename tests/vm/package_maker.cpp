// Builds the guest scenarios' update packages, signed with the test key, into a folder:
//   vm_package_maker DIR
#include <cstdio>
#include <string>

#include "package_builder.h"
#include "vm_packages.h"

namespace {

// Carries one table entry over to the builder's plan, keeping the table's module order. Module
// contents are not in the tables: they are generated from size and seed, so changing either gives
// the module other data.
HeaderPlan HeaderOf(const vm::Package& package) {
    HeaderPlan header;
    header.headerVersion = 2;
    header.vendor = vm::kVendor;
    header.product = vm::kProduct;
    header.model = vm::kModel;
    for (const vm::Module& m : package.modules) {
        ModulePlan module;
        module.id = m.id;
        module.version = m.version;
        module.date = m.date;
        module.data = PatternBytes(m.size, m.seed);
        module.script = m.script;
        header.modules.push_back(std::move(module));
    }
    return header;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    for (const vm::Package* package : vm::AllPackages()) {
        std::string path = std::string(argv[1]) + "/" + package->file;
        Bytes bytes = BuildPackage(HeaderOf(*package));
        // An empty result from the builder counts as a failure and is never written out. The first
        // failure ends the run with code 1, and packages written before it stay in the folder.
        if (bytes.empty() || !WriteFile(path, bytes)) {
            std::fprintf(stderr, "package maker: cannot write %s\n", path.c_str());
            return 1;
        }
        std::printf("package maker: %s, %zu bytes\n", path.c_str(), bytes.size());
    }
    return 0;
}

// Registers the module for the whole test program and unregisters it at the end.
#include "host.h"

namespace tracklore::testing {
namespace {

class Com : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
        CLSID clsid;
        wasRegistered_ = CLSIDFromProgID(L"Tracklore.CDDB", &clsid) == S_OK;
        ASSERT_NE(Server(), nullptr);
        ASSERT_EQ(CallExport("DllRegisterServer"), S_OK);
    }
    // The registration this program found comes back: the script hosts of the same run
    // may rely on it.
    void TearDown() override {
        EXPECT_EQ(CallExport("DllUnregisterServer"), S_OK);
        CLSID clsid;
        EXPECT_NE(CLSIDFromProgID(L"Tracklore.CDDB", &clsid), S_OK) << "unregistering left the ProgID";
        if (wasRegistered_) {
            EXPECT_EQ(CallExport("DllRegisterServer"), S_OK);
        }
        CoUninitialize();
    }

private:
    bool wasRegistered_ = false;
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Com);

} // namespace
} // namespace tracklore::testing

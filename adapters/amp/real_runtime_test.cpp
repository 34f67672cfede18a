// The host control and the preset catalogue over the real amp runtime,
// loaded as the bundles load it: dlopen, then only its table.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <nlohmann/json.hpp>

#include "adapters/amp/host_control.h"
#include "adapters/amp/presets.h"
#include "adapters/amp/real_runtime.h"
#include "tests/support/temp_dir.h"

namespace zendri::amp {
namespace {

using nlohmann::json;

using testing::runtime_entry;

class RealRuntimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("ZENDRI_AMP_USER_DATA_DIR", folder.path().c_str(), 1);
        ASSERT_NE(runtime_entry(), nullptr) << dlerror();
        ASSERT_EQ(runtime_entry()(ZENDRI_AMP_API_VERSION, ZENDRI_AMP_API_SIZE, &api), ZENDRI_AMP_OK);
    }

    zendri::test::TempDir folder;
    zendri_amp_api api{};
};

TEST_F(RealRuntimeTest, CatalogueListsTheFactorySoundsAndLoadsOne) {
    const preset_catalog::Catalog catalog = preset_catalog::read(runtime_entry());
    ASSERT_FALSE(catalog.presets.empty());
    const preset_catalog::Preset& first = catalog.presets.front();
    EXPECT_TRUE(first.factory);
    ASSERT_TRUE(first.available) << first.error;

    zendri_amp_instance* instance = nullptr;
    ASSERT_EQ(api.create(&instance), ZENDRI_AMP_OK);
    const std::string load = preset_catalog::load_command(true, first.key);
    EXPECT_EQ(api.command(instance, load.data(), std::uint32_t(load.size())), ZENDRI_AMP_OK)
        << preset_catalog::error_text(api, instance);
    const std::string missing = preset_catalog::load_command(false, (folder / "none.json").string());
    EXPECT_NE(api.command(instance, missing.data(), std::uint32_t(missing.size())), ZENDRI_AMP_OK);
    EXPECT_NE(preset_catalog::error_text(api, instance), "Zendri Amp could not load that preset");
    api.destroy(instance);
}

TEST_F(RealRuntimeTest, ControlDescribesAndChangesTheRuntime) {
    zendri_amp_instance* instance = nullptr;
    ASSERT_EQ(api.create(&instance), ZENDRI_AMP_OK);
    host_control::Control control(api, instance, {});
    const zendri_control_table* table = control.table(1, 40);

    auto describe = [&] {
        std::uint32_t size = 0;
        EXPECT_EQ(table->describe(table->context, nullptr, 0, &size), host_control::kBufferTooSmall);
        std::string text(size + 65536, '\0');
        const std::uint32_t status =
            table->describe(table->context, text.data(), std::uint32_t(text.size()), &size);
        EXPECT_EQ(status, host_control::kDone);
        return json::parse(text.c_str());
    };
    // The amp and cabinet lists come from the library's scan, which a busy
    // machine may not have finished at the first question.
    json text = describe();
    auto loading = [](const json& t) {
        const auto status = t.find("status");
        if (status == t.end()) return false;
        const auto l = status->find("loading");
        return l != status->end() && l->is_string() && !l->get<std::string>().empty();
    };
    for (int i = 0; i < 500 && loading(text); ++i) {
        api.pump(instance);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        text = describe();
    }
    ASSERT_EQ(text["controls"].size(), 4u);
    EXPECT_FALSE(text["controls"][0]["choices"].empty()) << text.dump();

    // A change runs in the background: the next one waits until the
    // runtime has prepared it.
    auto settle = [&] {
        for (int i = 0; i < 400 && describe()["status"]["pending"] == true; ++i) {
            api.pump(instance);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    EXPECT_EQ(table->apply(table->context, R"({"id":"channel","value":"0"})"), host_control::kDone);
    settle();
    text = describe();
    EXPECT_EQ(text["status"]["error"], "");
    EXPECT_EQ(text["controls"][3]["value_name"], "Left");

    // Not every model runs at lite quality: then the runtime keeps the
    // previous sound, and the control reports why.
    EXPECT_EQ(table->apply(table->context, R"({"id":"quality","value":"lite"})"), host_control::kDone);
    settle();
    text = describe();
    if (text["controls"][2]["value"] != "lite") {
        EXPECT_NE(text["status"]["error"].get<std::string>().find("quality"), std::string::npos) << text["status"];
    }
    api.destroy(instance);
}

}  // namespace
}  // namespace zendri::amp

// What the update tests share: a headless shell with window "loading", an
// application-data folder of their own, a filled configuration store and an
// HTTPS test server whose authority the client trusts.
#pragma once

#include "devkit/common/test_http_server.hpp"
#include "runtime/runtime.hpp"
#include "shell/headless.hpp"
#include "store/config_store.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"
#include "tools/record.hpp"
#include "tools/service_records.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace plovin::testing {

// SetUp prepares everything before the test body runs, so a test can call the client at once, or
// call `fill_store` again to point it at another host.
class UpdateFixture : public ::testing::Test {
protected:
    // A failed ASSERT leaves this function early and skips the test body, but TearDown still runs.
    // That is why TearDown checks `server_` for null.
    void SetUp() override {
        auto certs = devkit::make_test_certificates(scratch_.path() / "ca");
        ASSERT_TRUE(certs) << certs.error();
        certs_ = *certs;
        ca_env_.emplace("PLOVIN_CA_FILE", certs_->ca_cert.string());
        appdata_env_.emplace("PLOVIN_APPDATA", (scratch_.path() / "app data").string());
        // With a proxy set, requests for the local server could be sent to the proxy instead.
        for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
            ::unsetenv(v);
        server_ = std::make_unique<devkit::TestHttpServer>(*certs_);

        shell_ = std::make_shared<shell::HeadlessShell>();
        shell::install_shell(shell_);
        for (const char* label : {"loading", "main"}) {
            shell::WindowOptions options;
            options.label = label;
            options.page.url = std::string("https://page.test/") + label;
            ASSERT_TRUE(shell_->open_window(options).has_value());
        }
        // The port is known only once the server exists, so the store is filled last.
        fill_store("localhost:" + std::to_string(server_->port()));
    }

    void TearDown() override {
        if (server_) server_->stop();
    }

    // Starts from an empty object, so no value from an earlier test remains. The lock is held
    // until the function returns, and `s` refers into the locked store. All five hosts get the
    // same address.
    static void fill_store(const std::string& web_host, const std::string& channel = "qztdefault") {
        auto store = store::config_store().lock_blocking();
        auto& s = *store;
        s = store::Json::object();
        store::store_set(s, "channel", channel);
        store::store_set(s, "update_product_name", "Plovin");
        store::store_set(s, "client_version", tools::write_record(tools::ClientVersion{0, 0, 559}));
        store::store_set(s, "host_map",
                         store::Json{{"web_host", web_host}, {"api_host", web_host}, {"page_host", web_host},
                                     {"msgpipe_host", web_host}, {"paysuccess_host", web_host}});
    }

    // With a blank in it, as Windows profile folders often have.
    std::filesystem::path app_dir() const { return scratch_.path() / "app data" / "com.plovin.client"; }
    std::filesystem::path update_dir() const { return app_dir() / "update"; }
    std::filesystem::path config_ini() const { return app_dir() / "config" / "config.ini"; }

    // Declared first and so destroyed last: the server and the environment guards are gone before
    // the folder they refer to.
    ScratchDir scratch_;
    std::optional<devkit::TestCertificates> certs_;
    // Optional because the values depend on paths that are known only in SetUp.
    std::optional<ScopedEnv> ca_env_;
    std::optional<ScopedEnv> appdata_env_;
    std::unique_ptr<devkit::TestHttpServer> server_;
    std::shared_ptr<shell::HeadlessShell> shell_;
};

}  // namespace plovin::testing

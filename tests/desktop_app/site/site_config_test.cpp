// Which site the program talks to: the environment variables over the build's default, the
// build marker of packaged builds, and how addresses are joined.
#include "desktop_app/services/site/site_config.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ldv::services {
namespace {

namespace fs = std::filesystem;

std::string base(const char* env) { return site_base_url_for(env).value(); }

TEST(SiteConfig, EnvironmentTableHasTheFiveKeysWithoutTrailingSlashes) {
  std::vector<std::string> keys;
  for (const auto& [key, url] : site_environments()) {
    keys.push_back(key);
    EXPECT_FALSE(url.empty()) << key;
    EXPECT_NE(url.back(), '/') << key;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"prod", "production", "dev", "development", "local"}));
  EXPECT_EQ(base("prod"), base("production"));
  EXPECT_EQ(base("dev"), base("development"));
  EXPECT_NE(base("prod"), base("dev"));
  EXPECT_EQ(base("prod").rfind("https://", 0), 0u);
  EXPECT_EQ(base("dev").rfind("https://", 0), 0u);
  EXPECT_FALSE(site_base_url_for("staging"));
  EXPECT_FALSE(site_base_url_for("PROD"));  // keys are matched after lower-casing, by the caller
}

TEST(SiteConfig, ResolvesEnvironmentAndBaseAddressFromTheVariables) {
  struct Case {
    const char* name;
    const char* env_var;   // nullptr: unset
    const char* base_var;  // nullptr: unset
    std::string default_env;
    std::string site_env;
    std::string base_url;
  };
  const std::vector<Case> cases = {
      {"nothing set: the default", nullptr, nullptr, "dev", "dev", base("dev")},
      {"nothing set, packaged default", nullptr, nullptr, "prod", "prod", base("prod")},
      {"blanks and capitals", " DEV ", nullptr, "prod", "dev", base("dev")},
      {"long name", "Production", nullptr, "dev", "production", base("prod")},
      {"local", "local", nullptr, "prod", "local", base("local")},
      {"unknown name: default address", "staging", nullptr, "prod", "staging", base("prod")},
      {"unknown name, dev default", "staging", nullptr, "dev", "staging", base("dev")},
      {"empty name: default", "", nullptr, "prod", "prod", base("prod")},
      {"only blanks: default", "   ", nullptr, "dev", "dev", base("dev")},
      {"base override", nullptr, "http://127.0.0.1:9000", "prod", "prod", "http://127.0.0.1:9000"},
      {"base override with trailing slash", "dev", "https://site.test/", "prod", "dev", "https://site.test"},
      {"base override with several slashes", nullptr, "https://site.test/sub///", "prod", "prod",
       "https://site.test/sub"},
      {"empty base override counts as unset", "local", "", "prod", "local", base("local")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LdvConfig config = resolve_ldv_config(c.env_var, c.base_var, c.default_env);
    EXPECT_EQ(config.site_env, c.site_env);
    EXPECT_EQ(config.site_base_url, c.base_url);
  }
}

TEST(SiteConfig, LoadReadsTheProcessEnvironment) {
  setenv("LDV_SITE_ENV", " Local ", 1);
  setenv("LDV_SITE_BASE_URL", "http://127.0.0.1:4567//", 1);
  const LdvConfig config = load_ldv_config();
  unsetenv("LDV_SITE_ENV");
  unsetenv("LDV_SITE_BASE_URL");
  EXPECT_EQ(config.site_env, "local");
  EXPECT_EQ(config.site_base_url, "http://127.0.0.1:4567");

  // Tests run from the build tree: a development build, which defaults to the development site.
  const LdvConfig defaults = load_ldv_config();
  EXPECT_EQ(defaults.site_env, DEFAULT_SITE_ENV());
  EXPECT_EQ(defaults.site_base_url, DEFAULT_SITE_BASE_URL());
  EXPECT_EQ(DEFAULT_SITE_ENV(), "dev");
}

TEST(SiteConfig, UrlJoinsWithExactlyOneSlash) {
  const LdvConfig config{"dev", "https://site.test"};
  EXPECT_EQ(config.url("api/projects/"), "https://site.test/api/projects/");
  EXPECT_EQ(config.url("/api/projects/"), "https://site.test/api/projects/");
  EXPECT_EQ(config.url("/api/app-updates/latest/?platform=linux"),
            "https://site.test/api/app-updates/latest/?platform=linux");
  EXPECT_EQ(config.url(""), "https://site.test/");
  const LdvConfig from_env = resolve_ldv_config(nullptr, "https://site.test/", "dev");
  EXPECT_EQ(from_env.url("api/x"), from_env.url("/api/x"));
  EXPECT_EQ(from_env.url("api/x"), "https://site.test/api/x");
}

class BuildMarker : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ldv-site-config-XXXXXX";
    root_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(root_); }
  void write_marker(const std::string& bytes) {
    fs::create_directories(root_ / "packaging");
    std::ofstream(root_ / "packaging" / "build_env", std::ios::binary) << bytes;
  }
  fs::path root_;
};

TEST_F(BuildMarker, ReadsTrimmedLowerCasedKnownValuesAndTreatsTheRestAsAbsent) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file
    std::optional<std::string> marker;
    std::string warning_names;  // "": no warning
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, std::nullopt, ""},
      {"empty file", "", std::nullopt, ""},
      {"only blanks", " \n\t\n", std::nullopt, ""},
      {"as the build writes it", "prod\n", "prod", ""},
      {"capitals and blanks", "  DEV\r\n", "dev", ""},
      {"long name", "development", "development", ""},
      {"local", "local\n", "local", ""},
      {"byte order mark", "\xEF\xBB\xBFproduction\n", "production", ""},
      {"unknown", " Staging\n", std::nullopt, "\"staging\""},
      {"two lines", "dev\nprod\n", std::nullopt, "\"dev\\x0aprod\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "packaging");
    if (c.file) write_marker(*c.file);
    testing::internal::CaptureStderr();
    const std::optional<std::string> marker = read_build_marker(root_);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(marker, c.marker);
    if (!c.warning_names.empty()) {
      EXPECT_NE(err.find("warning"), std::string::npos) << err;
      EXPECT_NE(err.find(c.warning_names), std::string::npos) << err;
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

TEST_F(BuildMarker, UnreadableMarkerCountsAsAbsent) {
  fs::create_directories(root_ / "packaging" / "build_env");  // a directory where the file should be
  EXPECT_EQ(read_build_marker(root_), std::nullopt);
}

TEST(SiteConfig, DefaultEnvironmentFollowsTheMarkerOnlyInPackagedBuilds) {
  struct Case {
    bool packaged;
    std::optional<std::string> marker;
    std::string env;
  };
  const std::vector<Case> cases = {
      {false, std::nullopt, "dev"},   {false, "prod", "dev"},        {false, "local", "dev"},
      {true, std::nullopt, "prod"},   {true, "dev", "dev"},          {true, "local", "local"},
      {true, "development", "development"}, {true, "staging", "prod"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.packaged ? "packaged " : "development ") + c.marker.value_or("(none)"));
    EXPECT_EQ(default_site_env(c.packaged, c.marker), c.env);
  }
}

}  // namespace
}  // namespace ldv::services

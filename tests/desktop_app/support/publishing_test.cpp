// Publishing against the local site double (which checks uploaded packages with the importer's
// rules), the publish record rule and the Publish-button rules.
#include "desktop_app/services/publishing.h"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "desktop_app/services/site/http_client.h"
#include "project_system/packages.h"
#include "tests/desktop_app/support/publish_fixture.h"

namespace ldv::services {
namespace {

namespace fs = std::filesystem;
using projects::Project;
using test_support::FixedTokens;
using test_support::PublishWorld;

Project with_record(Project project, const std::optional<Json>& record) {
  project.metadata.published_to = record;
  return project;
}

TEST(PublishRecordTest, OnlyARecordOfTheActiveSiteCounts) {
  const std::string site = "https://site.test";
  Project project;
  project.metadata.name = "P";
  struct Case {
    const char* what;
    std::optional<Json> record;
    bool current;
  } cases[] = {
      {"no record", std::nullopt, false},
      {"not an object", Json("slug"), false},
      {"same site", Json{{"site_base_url", site}, {"slug", "p"}}, true},
      {"trailing slashes on both sides", Json{{"site_base_url", site + "//"}, {"slug", "p"}}, true},
      {"no site recorded: taken as this one", Json{{"slug", "p"}}, true},
      {"another site", Json{{"site_base_url", "https://other.test"}, {"slug", "p"}}, false},
      {"blank slug", Json{{"site_base_url", site}, {"slug", "  "}}, false},
      {"no slug", Json{{"site_base_url", site}}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(current_site_record(with_record(project, c.record), site + "/").has_value(), c.current) << c.what;
  }
}

TEST(PublishButtonTest, RulesTable) {
  const std::string site = "https://site.test";
  Project full;
  full.metadata.name = "Full";
  Project inference = full;
  inference.metadata.project_type = "inference";
  const Project published = with_record(full, Json{{"site_base_url", site}, {"slug", "full"}});
  const Project elsewhere = with_record(full, Json{{"site_base_url", "https://old.test"}, {"slug", "full"}});

  struct Case {
    const char* what;
    std::optional<Project> project;
    bool signed_in;
    bool has_model;
    PublishButtonState expected;
  } cases[] = {
      {"no project", std::nullopt, true, true, {false, false, "publish", ""}},
      {"inference-only", inference, true, true, {false, false, "publish", ""}},
      {"ready", full, true, true, {true, true, "publish", ""}},
      {"published here", published, true, true, {true, true, "update", ""}},
      {"published on another site", elsewhere, true, true, {true, true, "publish", ""}},
      {"signed out", full, false, true, {true, false, "publish", PUBLISH_TOOLTIP_SIGN_IN}},
      {"signed out, published", published, false, false, {true, false, "update", PUBLISH_TOOLTIP_SIGN_IN}},
      {"no saved model", full, true, false, {true, false, "publish", PUBLISH_TOOLTIP_NO_MODEL}},
  };
  for (const Case& c : cases) {
    const PublishButtonState got = publish_button_state(c.project, c.signed_in, [&] { return c.has_model; }, site);
    EXPECT_EQ(got.visible, c.expected.visible) << c.what;
    EXPECT_EQ(got.enabled, c.expected.enabled) << c.what;
    EXPECT_EQ(got.mode, c.expected.mode) << c.what;
    EXPECT_EQ(got.tooltip, c.expected.tooltip) << c.what;
  }
  EXPECT_EQ(std::string(PUBLISH_TOOLTIP_SIGN_IN), "Log in to publish your project");
  EXPECT_EQ(std::string(PUBLISH_TOOLTIP_NO_MODEL), "Train at least one model before publishing");
}

// The system's own tool as the independent judge.
std::string sha256sum(const fs::path& file) {
  const std::string command = "sha256sum '" + file.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return "<popen failed>";
  char buffer[65] = {};
  const std::size_t got = std::fread(buffer, 1, 64, pipe);
  ::pclose(pipe);
  return std::string(buffer, got);
}

TEST(PackageHashTest, MatchesAKnownDigestAcrossChunkBoundaries) {
  PublishWorld world;
  const fs::path empty = world.dir / "empty";
  std::ofstream(empty).close();
  EXPECT_EQ(package_sha256(empty), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // "a" one MiB and one byte: the second read of the 1 MiB loop holds one byte.
  const fs::path big = world.dir / "big";
  std::ofstream(big, std::ios::binary) << std::string((1 << 20) + 1, 'a');
  EXPECT_EQ(package_sha256(big), sha256sum(big));
  EXPECT_THROW(package_sha256(world.dir / "missing"), std::exception);
}

class PublishFlowTest : public testing::Test {
 protected:
  PublishWorld world;
};

TEST_F(PublishFlowTest, PublishThenUploadRecordsTheSiteAndTheSitesCopyVerifies) {
  // Published before on another site: that record does not count here and is replaced.
  const Project project = projects::set_published_to(
      world.make_project("Kart Racer", 2),
      Json{{"site_base_url", "https://old-site.test"}, {"slug", "kart-old"}, {"id", 7}, {"latest_version", "9.0"}});
  ASSERT_FALSE(current_site_record(project, world.site->base_url()));
  FixedTokens tokens(world.site->issue_tokens("alice").first);

  const Project published = publish(project, world.config(), tokens, "Kart AI", "<p>Drives <strong>fast</strong></p>",
                                    "1.0.0", world.preview, "test-game", "", world.environment());
  ASSERT_TRUE(published.metadata.published_to);
  const Json record = *published.metadata.published_to;
  EXPECT_EQ(record.at("site_base_url"), world.site->base_url());
  const std::string slug = record.at("slug");
  EXPECT_FALSE(slug.empty());
  EXPECT_NE(slug, "kart-old");
  EXPECT_FALSE(record.at("id").is_null());
  EXPECT_EQ(record.at("latest_version"), "1.0.0");
  // Written to disk, not only returned.
  EXPECT_EQ(projects::load_project(project.root).metadata.published_to, record);
  EXPECT_TRUE(world.temp_leftovers().empty());

  // What the site holds is the package this installation signed, byte for byte as announced.
  const SiteApi api(world.config());
  const Json detail = Json::parse(api.fetch_project_detail(slug).dump());
  EXPECT_EQ(detail.value("description_html", ""), "<p>Drives <strong>fast</strong></p>");
  EXPECT_EQ(detail.value("game", ""), "test-game");
  const auto versions = detail.at("versions");
  ASSERT_EQ(versions.size(), 1u);
  const fs::path copy = world.dir / "copy.ldvp";
  api.download_package(slug, std::to_string(versions[0].at("id").get<long long>()), copy);
  EXPECT_EQ(package_sha256(copy), versions[0].at("sha256"));
  const projects::PackageReport report = projects::verify_package(copy);
  EXPECT_TRUE(report.signed_package);
  EXPECT_EQ(report.name, "Kart Racer");

  // The log names the call and the digest, never the token.
  const auto lines = world.log_lines();
  std::string all;
  for (const auto& line : lines) all += line + "\n";
  EXPECT_NE(all.find("[publish] building package\u2026"), std::string::npos) << all;
  EXPECT_NE(all.find("[LDV publish] slug='" + project.metadata.slug + "' version='1.0.0' sha256=" +
                     versions[0].at("sha256").get<std::string>()),
            std::string::npos)
      << all;
  EXPECT_EQ(all.find(tokens.access_token()), std::string::npos);

  const Project updated = upload_new_version(published, world.config(), tokens, "1.1.0", world.environment());
  Json expected = record;
  expected["latest_version"] = "1.1.0";
  EXPECT_EQ(*updated.metadata.published_to, expected);
  EXPECT_EQ(*projects::load_project(project.root).metadata.published_to, expected);
  EXPECT_TRUE(world.temp_leftovers().empty());
  EXPECT_TRUE(current_site_record(updated, world.site->base_url()));
}

TEST_F(PublishFlowTest, FailuresLeaveTheRecordAndNoTemporaryDirectory) {
  const Project project = world.make_project("Arena", 1);
  FixedTokens tokens(world.site->issue_tokens("alice").first);
  const Project published =
      publish(project, world.config(), tokens, "Arena", "", "1.0.0", world.preview, "", "", world.environment());

  struct Case {
    const char* what;
    std::function<void()> forced;
    std::function<Project()> call;
    std::string expected_prefix;
  } cases[] = {
      {"same version again",
       [] {},
       [&] { return upload_new_version(published, world.config(), tokens, "1.0.0", world.environment()); },
       "[409 duplicate_package_or_version] "},
      {"project deleted on the site",
       [&] { world.site->delete_project(published.metadata.published_to->at("slug")); },
       [&] { return upload_new_version(published, world.config(), tokens, "2.0.0", world.environment()); },
       "[404 "},
      {"reply without a project block",
       [&] { world.site->force_next("POST", "/api/projects/publish/", 201, R"({"version": {"version": "1"}})"); },
       [&] {
         return publish(published, world.config(), tokens, "Arena", "", "3.0.0", world.preview, "", "",
                        world.environment());
       },
       "Server response did not include a project block."},
      {"signed out (empty token)",
       [] {},
       [&] {
         FixedTokens none("");
         return publish(published, world.config(), none, "Arena", "", "3.0.0", world.preview, "", "",
                        world.environment());
       },
       "[401 "},
  };
  for (const Case& c : cases) {
    c.forced();
    try {
      c.call();
      ADD_FAILURE() << c.what << ": no error";
    } catch (const std::exception& error) {
      EXPECT_EQ(std::string(error.what()).rfind(c.expected_prefix, 0), 0u) << c.what << ": " << error.what();
    }
    EXPECT_EQ(projects::load_project(project.root).metadata.published_to, published.metadata.published_to) << c.what;
    EXPECT_TRUE(world.temp_leftovers().empty()) << c.what;
  }

  // Never published: refused before anything is built.
  EXPECT_THROW(
      {
        try {
          upload_new_version(world.make_project("Fresh", 1), world.config(), tokens, "1.0.0", world.environment());
        } catch (const std::exception& error) {
          EXPECT_STREQ(error.what(), "This project has not been published yet.");
          throw;
        }
      },
      std::exception);
}

TEST_F(PublishFlowTest, TheSiteRefusesAPackageThatDoesNotVerify) {
  // The double's own check: an unsigned or broken archive is refused, so the publish tests above
  // prove the package verified rather than merely arrived.
  const fs::path junk = world.dir / "junk.ldvp";
  test_support::write_bytes(junk, 5000, 3);
  PublishRequest request;
  request.title = "Junk";
  request.version = "1.0.0";
  request.package_path = junk;
  request.preview_image_path = world.preview;
  request.package_sha256 = package_sha256(junk);
  FixedTokens tokens(world.site->issue_tokens("alice").first);
  try {
    SiteApi(world.config()).publish_project(request, tokens);
    ADD_FAILURE() << "junk accepted";
  } catch (const LdvApiError& error) {
    EXPECT_EQ(error.http_status(), 400) << error.what();
  }
}

TEST_F(PublishFlowTest, ExistenceCheckSaysGoneOnlyFor404) {
  const Project project = world.make_project("Exists", 1);
  FixedTokens tokens(world.site->issue_tokens("alice").first);
  const Project published =
      publish(project, world.config(), tokens, "Exists", "", "1.0.0", world.preview, "", "", world.environment());
  const std::string slug = published.metadata.published_to->at("slug");
  const std::string path = "/api/projects/" + slug + "/";

  EXPECT_TRUE(published_copy_exists(world.config(), slug));
  world.site->force_next("GET", path, 500, "<html>oops</html>", "text/html");
  EXPECT_TRUE(published_copy_exists(world.config(), slug));
  // A conflict whose text carries the digits 404 is not a 404.
  world.site->force_next("GET", path, 409, R"({"error": {"code": "conflict", "message": "ticket 404 open"}})");
  EXPECT_TRUE(published_copy_exists(world.config(), slug));
  world.site->delete_project(slug);
  EXPECT_FALSE(published_copy_exists(world.config(), slug));
  const LdvConfig config = world.config();
  world.site->stop();
  EXPECT_TRUE(published_copy_exists(config, slug, 2));
}

}  // namespace
}  // namespace ldv::services

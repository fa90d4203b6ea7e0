// The Hub cache and its fetch, against the stand-in Hub on 127.0.0.1.
#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/fs.h"
#include "models/v1/features/hub_cache.h"
#include "tests/models/v1/features/features_test_support.h"

namespace ldv::models::v1 {
namespace {

namespace fs = std::filesystem;
using testing::FeatureWorld;
using testing::ScopedEnv;
using testing::TempDir;

const std::string REPO = testing::TEST_REPO;
const std::string WEIGHTS = "model.safetensors";

TEST(HubCacheLocation, FollowsTheHubVariables) {
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    std::string expected;
  };
  const std::optional<std::string> unset;
  const std::vector<Case> cases{
      {{{"HF_HUB_CACHE", "/c/hub"}, {"HF_HOME", "/h"}, {"XDG_CACHE_HOME", "/x"}}, "/c/hub"},
      {{{"HF_HUB_CACHE", unset}, {"HF_HOME", "/h"}, {"XDG_CACHE_HOME", "/x"}}, "/h/hub"},
      {{{"HF_HUB_CACHE", unset}, {"HF_HOME", unset}, {"XDG_CACHE_HOME", "/x"}}, "/x/huggingface/hub"},
      {{{"HF_HUB_CACHE", unset}, {"HF_HOME", unset}, {"XDG_CACHE_HOME", unset}, {"HOME", "/home/u"}},
       "/home/u/.cache/huggingface/hub"},
      {{{"HF_HUB_CACHE", "~/hubcache"}, {"HOME", "/home/u"}}, "/home/u/hubcache"},
  };
  for (const Case& c : cases) {
    auto env = c.env;
    env.emplace("HUGGINGFACE_HUB_CACHE", unset);
    ScopedEnv scoped(env);
    EXPECT_EQ(hub_cache_dir(), fs::path(c.expected));
  }
  EXPECT_EQ(hub_repo_folder_name(REPO), "models--timm--vit_small_patch16_dinov3.lvd1689m");
}

TEST(HubCacheLocation, EndpointHostAndOfflineSwitch) {
  const std::vector<std::tuple<std::optional<std::string>, std::string, std::string>> endpoints{
      {std::nullopt, "https://huggingface.co", "huggingface.co"},
      {"http://127.0.0.1:8123/", "http://127.0.0.1:8123", "127.0.0.1"},
      {"https://user@Mirror.Example.org:443/hf", "https://user@Mirror.Example.org:443/hf", "mirror.example.org"},
      {"http://[::1]:9000", "http://[::1]:9000", "::1"},
  };
  for (const auto& [value, endpoint, host] : endpoints) {
    ScopedEnv env("HF_ENDPOINT", value);
    EXPECT_EQ(hub_endpoint(), endpoint);
    EXPECT_EQ(hub_host_name(), host);
  }
  for (const auto& [value, offline] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {std::nullopt, false}, {"0", false}, {"", false}, {"1", true}, {"TRUE", true}, {"yes", true}, {"On", true}}) {
    ScopedEnv env("HF_HUB_OFFLINE", value);
    EXPECT_EQ(hub_offline(), offline) << value.value_or("(unset)");
  }
}

class HubDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world_.server().clear_requests();
    world_.server().announce_size(std::nullopt);
  }
  void TearDown() override { world_.server().fail_resolve_with(std::nullopt); }
  fs::path repo_dir() const { return cache_.path() / hub_repo_folder_name(REPO); }
  int weight_gets() const { return world_.server().count("GET", "/cdn/" + std::string(testing::WEIGHTS_ETAG)); }

  FeatureWorld& world_ = FeatureWorld::get();
  TempDir cache_;
  ScopedEnv env_{world_.hub_env(cache_.path())};
};

TEST_F(HubDownloadTest, StoresFilesInTheStandardLayoutAndReusesThem) {
  EXPECT_FALSE(try_load_from_hub_cache(REPO, WEIGHTS));
  const fs::path weights = hub_download(REPO, WEIGHTS);
  const fs::path config = hub_download(REPO, "config.json");
  const std::string commit = "0123456789abcdef0123456789abcdef01234567";

  EXPECT_EQ(weights, repo_dir() / "snapshots" / commit / WEIGHTS);
  EXPECT_TRUE(fs::is_symlink(weights));
  EXPECT_EQ(fs::read_symlink(weights), fs::path("../../blobs") / testing::WEIGHTS_ETAG);
  EXPECT_EQ(fs::file_size(repo_dir() / "blobs" / testing::WEIGHTS_ETAG), world_.weights_size());
  EXPECT_EQ(read_file_bytes(repo_dir() / "refs" / "main"), commit);
  EXPECT_EQ(read_file_bytes(config), testing::test_config_json());
  EXPECT_EQ(try_load_from_hub_cache(REPO, WEIGHTS), weights);
  EXPECT_EQ(read_file_bytes(weights), read_file_bytes(world_.weights_file()));

  EXPECT_EQ(hub_download(REPO, WEIGHTS), weights);
  EXPECT_EQ(weight_gets(), 1);  // the second call only asked for the commit
}

TEST_F(HubDownloadTest, ANewCommitWithTheSameBlobOnlyAddsALink) {
  hub_download(REPO, WEIGHTS);
  world_.server().set_commit("fedcba9876543210fedcba9876543210fedcba98");
  const fs::path moved = hub_download(REPO, WEIGHTS);
  world_.server().set_commit("0123456789abcdef0123456789abcdef01234567");
  EXPECT_EQ(moved, repo_dir() / "snapshots" / "fedcba9876543210fedcba9876543210fedcba98" / WEIGHTS);
  EXPECT_EQ(weight_gets(), 1);
}

TEST_F(HubDownloadTest, ResumesAnInterruptedTransfer) {
  world_.server().cut_next_transfer_after(5'000'000);
  EXPECT_THROW(hub_download(REPO, WEIGHTS), RuntimeError);
  const fs::path incomplete = repo_dir() / "blobs" / (std::string(testing::WEIGHTS_ETAG) + ".incomplete");
  ASSERT_TRUE(fs::exists(incomplete));
  EXPECT_EQ(fs::file_size(incomplete), 5'000'000u);
  EXPECT_FALSE(try_load_from_hub_cache(REPO, WEIGHTS));

  std::vector<std::string> lines;
  const fs::path weights = hub_download(REPO, WEIGHTS, {"main", [&](const std::string& l) { lines.push_back(l); }});
  EXPECT_EQ(read_file_bytes(weights), read_file_bytes(world_.weights_file()));
  EXPECT_FALSE(fs::exists(incomplete));
  const auto requests = world_.server().requests();
  EXPECT_EQ(requests.back().range, "bytes=5000000-");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "[download] model.safetensors: 5% (4.8 MB / " + format_byte_count(world_.weights_size()) + ").");
}

TEST_F(HubDownloadTest, StartsOverWhenTheServerIgnoresTheRange) {
  world_.server().cut_next_transfer_after(1'000'000);
  EXPECT_THROW(hub_download(REPO, WEIGHTS), RuntimeError);
  world_.server().ignore_next_range();
  const fs::path weights = hub_download(REPO, WEIGHTS);
  EXPECT_EQ(read_file_bytes(weights), read_file_bytes(world_.weights_file()));
}

TEST_F(HubDownloadTest, ASizeThatDoesNotMatchTheAnnouncementFails) {
  world_.server().announce_size(world_.weights_size() + 10);
  try {
    hub_download(REPO, WEIGHTS);
    FAIL() << "accepted a short file";
  } catch (const RuntimeError& error) {
    EXPECT_NE(std::string(error.what()).find("Consistency check failed: file should be of size " +
                                             std::to_string(world_.weights_size() + 10) + " but has size " +
                                             std::to_string(world_.weights_size())),
              std::string::npos)
        << error.what();
  }
  EXPECT_FALSE(try_load_from_hub_cache(REPO, WEIGHTS));
  EXPECT_FALSE(fs::exists(repo_dir() / "blobs" / testing::WEIGHTS_ETAG));
}

TEST_F(HubDownloadTest, AMissingFileReportsTheServersAnswer) {
  try {
    hub_download(REPO, "absent.bin");
    FAIL() << "downloaded a file the server does not have";
  } catch (const RuntimeError& error) {
    EXPECT_NE(std::string(error.what()).find("HTTP 404"), std::string::npos) << error.what();
    EXPECT_NE(std::string(error.what()).find("Entry not found"), std::string::npos) << error.what();
  }
}

TEST_F(HubDownloadTest, AnEtagThatIsAPathIsRefused) {
  world_.server().add_file(REPO, "evil.bin", std::make_shared<const std::string>("x"), true, "..%2F..%2Fevil");
  world_.server().add_file(REPO, "evil2.bin", std::make_shared<const std::string>("x"), true, "../../../evil");
  for (const char* name : {"evil.bin", "evil2.bin"}) {
    try {
      hub_download(REPO, name);
      ADD_FAILURE() << name << " downloaded";
    } catch (const RuntimeError& error) {
      EXPECT_NE(std::string(error.what()).find("unusable commit or ETag"), std::string::npos) << error.what();
    }
  }
  EXPECT_FALSE(fs::exists(cache_.path() / "evil"));
}

TEST_F(HubDownloadTest, AnUnreachableServerFallsBackToTheCache) {
  const fs::path weights = hub_download(REPO, WEIGHTS);
  ScopedEnv away("HF_ENDPOINT", "http://127.0.0.1:9");
  EXPECT_EQ(hub_download(REPO, WEIGHTS), weights);
  EXPECT_THROW(hub_download(REPO, "other.bin"), RuntimeError);
}

TEST_F(HubDownloadTest, AServerErrorFallsBackToTheCacheButNotWithoutOne) {
  world_.server().fail_resolve_with(503);
  try {
    hub_download(REPO, WEIGHTS);
    FAIL() << "no cache, no server, still a file";
  } catch (const RuntimeError& error) {
    EXPECT_NE(std::string(error.what()).find("HTTP 503"), std::string::npos) << error.what();
  }
  world_.server().fail_resolve_with(std::nullopt);
  const fs::path weights = hub_download(REPO, WEIGHTS);
  world_.server().fail_resolve_with(503);
  EXPECT_EQ(hub_download(REPO, WEIGHTS), weights);
}

TEST_F(HubDownloadTest, OfflineModeUsesOnlyTheCache) {
  {
    ScopedEnv offline("HF_HUB_OFFLINE", "1");
    try {
      hub_download(REPO, WEIGHTS);
      FAIL() << "fetched while offline";
    } catch (const FileNotFoundError& error) {
      EXPECT_NE(std::string(error.what()).find("outgoing traffic has been disabled"), std::string::npos);
    }
  }
  const fs::path weights = hub_download(REPO, WEIGHTS);
  world_.server().clear_requests();
  ScopedEnv offline("HF_HUB_OFFLINE", "1");
  EXPECT_EQ(hub_download(REPO, WEIGHTS), weights);
  EXPECT_TRUE(world_.server().requests().empty());
}

TEST_F(HubDownloadTest, ACopyMadeByAnotherToolIsFound) {
  // Another program filled the same cache earlier: refs/main and the snapshot link are enough.
  const std::string commit = "0123456789abcdef0123456789abcdef01234567";
  fs::create_directories(repo_dir() / "refs");
  fs::create_directories(repo_dir() / "blobs");
  fs::create_directories(repo_dir() / "snapshots" / commit);
  fs::copy_file(world_.weights_file(), repo_dir() / "blobs" / testing::WEIGHTS_ETAG);
  fs::create_symlink(fs::path("../../blobs") / testing::WEIGHTS_ETAG, repo_dir() / "snapshots" / commit / WEIGHTS);
  write_file_bytes(repo_dir() / "refs" / "main", commit + "\n");
  EXPECT_EQ(try_load_from_hub_cache(REPO, WEIGHTS), repo_dir() / "snapshots" / commit / WEIGHTS);
  hub_download(REPO, WEIGHTS);
  EXPECT_EQ(weight_gets(), 0);
}

}  // namespace
}  // namespace ldv::models::v1

/*
 * Checks the status record kept as one JSON file per id: its exact written form, the texts that
 * read back, and the refusal of an id that would leave the folder. Writing reports a failure with
 * a message, while reading gives an empty optional for a missing, cut-off or malformed file, so a
 * caller cannot tell these apart.
 */
#include "common/context/psyche_status.hpp"

#include <gtest/gtest.h>

#include "common/records/paths.hpp"
#include "test_support.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

class PsycheStatusTest : public ::testing::Test {
protected:
    test::TempHome home;
};

TEST_F(PsycheStatusTest, WrittenPrettyWithoutAFinalLineFeedAndReadBack) {
    const PsycheStatus status{3, "alpha-psyche-3", "2026-05-20T08:00:00Z"};
    ASSERT_TRUE(write_psyche_status("alpha", status));
    EXPECT_EQ(psyche_status_path("alpha"), qel_home() / "status" / "alpha.json");
    EXPECT_EQ(test::read_text(psyche_status_path("alpha")),
              "{\n  \"generation\": 3,\n  \"session_name\": \"alpha-psyche-3\",\n"
              "  \"last_started\": \"2026-05-20T08:00:00Z\"\n}");
    EXPECT_EQ(read_psyche_status("alpha"), status);
    // Replaced whole: no temporary file stays beside it.
    ASSERT_TRUE(write_psyche_status("alpha", PsycheStatus{4, "n", "t"}));
    EXPECT_EQ(read_psyche_status("alpha")->generation, 4u);
    // The second write replaced the first file, so one entry is expected; a leftover temporary
    // file would make it two.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(status_dir())) ++files;
    EXPECT_EQ(files, 1u);
}

TEST_F(PsycheStatusTest, ReadTable) {
    // A list is accepted as well, if it holds exactly the three values in field order. Unknown
    // members are ignored, but a repeated one spoils the record even when both values agree.
    // 4294967295 is the largest 32-bit generation; 4294967296 is refused instead of wrapping to 0.
    const std::pair<std::string, std::optional<PsycheStatus>> cases[] = {
        {R"({"generation": 2, "session_name": "n", "last_started": "t"})", PsycheStatus{2, "n", "t"}},
        {R"({"generation": 2, "session_name": "n", "last_started": "t", "extra": [1]})", PsycheStatus{2, "n", "t"}},
        {R"([7, "n", "t"])", PsycheStatus{7, "n", "t"}},
        {R"({"generation": 4294967295, "session_name": "n", "last_started": "t"})", PsycheStatus{4294967295u, "n", "t"}},
        {R"({"generation": 2, "session_name": "n"})", std::nullopt},
        {R"({"generation": 4294967296, "session_name": "n", "last_started": "t"})", std::nullopt},
        {R"({"generation": -1, "session_name": "n", "last_started": "t"})", std::nullopt},
        {R"({"generation": 1.5, "session_name": "n", "last_started": "t"})", std::nullopt},
        {R"({"generation": "2", "session_name": "n", "last_started": "t"})", std::nullopt},
        {R"({"generation": 2, "generation": 2, "session_name": "n", "last_started": "t"})", std::nullopt},
        {R"([7, "n"])", std::nullopt},
        {R"([7, "n", "t", "x"])", std::nullopt},
        // A writer that died midway.
        {"{\n  \"generation\": 3,\n  \"session_na", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        test::write_text(psyche_status_path("alpha"), text);
        EXPECT_EQ(read_psyche_status("alpha"), expected) << text;
    }
    // The last case left an empty file behind; removing it tests a missing file separately.
    fs::remove(psyche_status_path("alpha"));
    EXPECT_EQ(read_psyche_status("alpha"), std::nullopt);
}

TEST_F(PsycheStatusTest, ARefusedIdIsNeverAPath) {
    const auto written = write_psyche_status("../x", PsycheStatus{1, "n", "t"});
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().message.starts_with("INVALID_ID: ")) << written.error().message;
    EXPECT_FALSE(fs::exists(qel_home() / "x.json"));
    // A readable record now lies where `status/../x.json` would lead, so an empty answer shows
    // that the id was refused and not that the file was missing.
    test::write_text(qel_home() / "x.json", R"({"generation": 2, "session_name": "n", "last_started": "t"})");
    EXPECT_EQ(read_psyche_status("../x"), std::nullopt);
}

}  // namespace
}  // namespace talvo

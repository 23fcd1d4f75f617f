/*
 * Checks how perch list entries are filtered and grouped, using entries built in memory. The
 * helpers make an entry either directly below one root path or below a parent's nested directory,
 * and the tests pass these to the mode, path and grouping functions. Grouping is the main subject:
 * a flat entry opens a group, a nested one joins the group its path points to, and one without a
 * matching flat entry becomes an orphan. The tests share no mutable state, so their order does not
 * matter.
 */
#include "common/records/list_filter.hpp"

#include <gtest/gtest.h>
#include "test_support.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

const fs::path TALVERY = "/home/u/qel/talvery";

ListEntry flat(const std::string& id) {
    return ListEntry{id, TALVERY / id, {}, false, {}};
}
// The parent appears in the path alone; the record's parent_id is left at its default, so a test
// that finds the right group shows that the path was used.
ListEntry nested(const std::string& parent, const std::string& id) {
    return ListEntry{id, TALVERY / parent / "nested" / id, {}, false, {}};
}

// Keeps the input order, so comparing the result checks the order of the entries as well as which
// ones are there.
std::vector<std::string> ids(const std::vector<ListEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& entry : entries) out.push_back(entry.id);
    return out;
}

TEST(ListFilterTest, ModesFromFlags) {
    EXPECT_EQ(list_mode_from_flags(true, false), ListMode::All);
    EXPECT_EQ(list_mode_from_flags(false, false), ListMode::Online);
    EXPECT_EQ(list_mode_from_flags(false, true), ListMode::Offline);
    // The first flag asks for all and the second for offline; with both set, offline wins.
    EXPECT_EQ(list_mode_from_flags(true, true), ListMode::Offline);
    // Each row holds a mode, whether it shows online entries, whether it shows offline entries,
    // and a label for failures.
    const std::vector<std::tuple<ListMode, bool, bool, std::string_view>> shows = {
        {ListMode::Online, true, false, "Online"},
        {ListMode::All, true, true, "All"},
        {ListMode::Offline, false, true, "Offline"},
    };
    for (const auto& [mode, online, offline, name] : shows) {
        EXPECT_EQ(shows_online(mode), online) << name;
        EXPECT_EQ(shows_offline(mode), offline) << name;
    }
}

TEST(ListFilterTest, NestedPathsAndTheirParent) {
    EXPECT_TRUE(is_nested_perch(TALVERY / "a" / "nested" / "a-psyche"));
    EXPECT_FALSE(is_nested_perch(TALVERY / "a"));
    EXPECT_FALSE(is_nested_perch(TALVERY / "a" / "other" / "x"));
    EXPECT_FALSE(is_nested_perch("a-psyche"));
    EXPECT_EQ(nested_parent_id(TALVERY / "a" / "nested" / "a-psyche"), "a");
    // Nothing stands above the nested directory here, so there is no name to return as the parent.
    EXPECT_EQ(nested_parent_id("nested/a-psyche"), std::nullopt);
    EXPECT_EQ(nested_parent_id("a-psyche"), std::nullopt);
    if (!test::on_windows()) {  // a byte path, which UTF-16 paths cannot hold
        // The byte 0xFF never occurs in UTF-8, and a parent directory named with it is expected to
        // give no id.
        EXPECT_EQ(nested_parent_id(fs::path("b\xff") / "nested" / "x"), std::nullopt);
    }
}

TEST(ListFilterTest, ChildrenGroupUnderTheirSelfAndTheRestAreOrphans) {
    // There is no flat entry for g, so g-psyche must end up among the orphans.
    const auto grouped = group_by_parent(std::vector<ListEntry>{flat("a"), nested("a", "a-psyche"), nested("a", "a-w1"),
                                                                nested("a", "a-w2"), flat("b"), nested("b", "b-psyche"),
                                                                nested("g", "g-psyche")});
    ASSERT_EQ(grouped.groups.size(), 2u);
    EXPECT_EQ(grouped.groups[0].self_perch.id, "a");
    EXPECT_EQ(ids(grouped.groups[0].children), (std::vector<std::string>{"a-psyche", "a-w1", "a-w2"}));
    EXPECT_EQ(grouped.groups[1].self_perch.id, "b");
    EXPECT_EQ(ids(grouped.groups[1].children), (std::vector<std::string>{"b-psyche"}));
    EXPECT_EQ(ids(grouped.orphans), (std::vector<std::string>{"g-psyche"}));

    // A child listed before its Self still finds it; the path decides, never the record.
    ListEntry misleading = nested("a", "a-w9");
    misleading.info.parent_id = "b";
    // Groups follow the order of the flat entries, b and then a, so a-w9 is expected at index 1
    // although its record names b.
    const auto reordered = group_by_parent(std::vector<ListEntry>{misleading, flat("b"), flat("a")});
    ASSERT_EQ(reordered.groups.size(), 2u);
    EXPECT_TRUE(reordered.groups[0].children.empty());
    EXPECT_EQ(ids(reordered.groups[1].children), (std::vector<std::string>{"a-w9"}));

    const auto empty = group_by_parent(std::vector<ListEntry>{});
    EXPECT_TRUE(empty.groups.empty());
    EXPECT_TRUE(empty.orphans.empty());
}

TEST(ListFilterTest, TwoSelvesWithOneIdGiveTheChildrenToTheLater) {
    ListEntry first = flat("a");
    // Both groups will have the id a; this flag tells the first from the second.
    first.online = true;
    const auto grouped = group_by_parent(std::vector<ListEntry>{first, flat("a"), nested("a", "a-w1")});
    ASSERT_EQ(grouped.groups.size(), 2u);
    EXPECT_TRUE(grouped.groups[0].self_perch.online) << "other fields are carried along";
    EXPECT_TRUE(grouped.groups[0].children.empty());
    EXPECT_EQ(ids(grouped.groups[1].children), (std::vector<std::string>{"a-w1"}));
}

}  // namespace
}  // namespace talvo

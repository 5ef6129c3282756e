#include "base/MapNodeReserve.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

using namespace veltrin;

TEST(MapNodeReserve, ReusesUpToItsCapacityAndKeepsNothingAnEntryHeld) {
    using Map = std::map<int, std::shared_ptr<int>>;
    Map map;
    MapNodeReserve<Map> reserve(2);
    auto token = std::make_shared<int>(1);
    for (int key = 0; key < 3; ++key) reserve.emplace(map, key, token);
    EXPECT_EQ(token.use_count(), 4);

    reserve.erase(map, 0);
    reserve.erase(map, map.find(1));
    reserve.erase(map, 2);  // over capacity: freed
    reserve.erase(map, 9);  // absent: nothing
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(reserve.spareCount(), 2u);
    EXPECT_EQ(token.use_count(), 1) << "a kept node must not hold the erased value";

    const auto placed = reserve.emplace(map, 5, token);
    EXPECT_EQ(placed->first, 5);
    EXPECT_EQ(reserve.spareCount(), 1u);
    // Like emplace: an existing key keeps its value, and the node goes back to the reserve.
    const auto existing = reserve.emplace(map, 5, std::make_shared<int>(2));
    EXPECT_EQ(existing, placed);
    EXPECT_EQ(*map.at(5), 1);
    EXPECT_EQ(reserve.spareCount(), 1u);
}

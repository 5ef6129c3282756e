/*
 * Checks that an engine's budget takes a finite positive value and ignores NaN, infinities, zero
 * and negatives, through a stub whose overrides do no work.
 */
#include "matte/MatteEngine.h"

#include <gtest/gtest.h>

#include <limits>

namespace veltrin {
namespace {

class BudgetProbe : public BudgetedMatteEngine {
public:
    BudgetProbe() : BudgetedMatteEngine(33.0) {}
    std::string displayName() const override { return "probe"; }
    std::optional<MatteResult> makeMatte(const PixelBufferRef&) override { return std::nullopt; }
    void reset() override {}
};

TEST(BudgetedMatteEngine, KeepsTheLastUsableBudget) {
    BudgetProbe engine;
    EXPECT_EQ(engine.budgetMilliseconds(), 33.0);
    engine.setBudgetMilliseconds(26.7);
    EXPECT_EQ(engine.budgetMilliseconds(), 26.7);

    // Each value runs against the 26.7 set above, not the constructor's 33.0, so falling back to
    // the starting budget would fail too.
    const double unusable[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity(), 0.0, -5.0};
    for (double value : unusable) {
        engine.setBudgetMilliseconds(value);
        EXPECT_EQ(engine.budgetMilliseconds(), 26.7) << value;
    }
}

}  // namespace
}  // namespace veltrin

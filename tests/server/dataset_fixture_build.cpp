// The dataset tests' container fixture, built into this binary too.
#include "../dataset/dataset_fixture.cpp"  // NOLINT(bugprone-suspicious-include)

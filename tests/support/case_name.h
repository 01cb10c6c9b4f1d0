#pragma once
// Names parameterised cases after their case's name field.
#include <gtest/gtest.h>

#include <string>

namespace zrtest {

struct CaseName {
    template <class T>
    std::string operator()(const ::testing::TestParamInfo<T>& p) const {
        return p.param.name;
    }
};

}  // namespace zrtest

#pragma once
// Names parameterised cases after their case's name (or label) field.
#include <gtest/gtest.h>

#include <string>

namespace zrtest {

struct CaseName {
    template <class T>
    std::string operator()(const ::testing::TestParamInfo<T>& p) const {
        if constexpr (requires { p.param.name; }) return std::string(p.param.name);
        else return std::string(p.param.label);
    }
};

}  // namespace zrtest

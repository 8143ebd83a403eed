#pragma once
// The binding entry of a relational statement, appended by the handlers that walk an object or a
// pattern and read by the statement builder that binds the values and writes the joins. A plain
// value; the lists belong to the statement being built and to its thread.
#include "por/unit/const_unit.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Dml::Relational {

// One value a relational statement binds, or one nested-table value it joins. Text, when not
// empty, is bound instead of the value (the name of a nested-table row); Path is the property
// path of the column ("_oid_" for the object key); Number is the parameter number written into
// the statement; IsArray binds the elements one by one at Number, Number + 1, ...
struct BindValueNode {
    std::string Text;
    std::string Path;
    Por::ConstUnit Value;
    uint32_t Number = 0;
    bool IsArray = false;
};

// Appended in the order the numbers were taken; in a join list the position is the join index.
using BindValueList = std::vector<BindValueNode>;

}  // namespace Dml::Relational

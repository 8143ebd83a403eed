#pragma once
// The predicate paths every tuple store indexes from its creation on, and the insert that seeds
// a scratch table with them. The list is fixed; one path occurs twice (positions 34 and 41), so
// a numbered table holds it under both numbers. Any thread.
#include <array>
#include <string>

namespace Data {
class Connection;
}

namespace Dml {

extern const std::array<const char*, 41> BuiltinPredicates;

// Inserts every built-in path in list order: "INSERT INTO <table> VALUES('<path>')" or, numbered,
// "INSERT INTO <table> VALUES(<n>, '<path>')" with n counting from 1. The first failing insert is
// thrown and ends the loop.
void InsertBuiltinPredicates(Data::Connection& connection, const std::string& table,
                             bool numbered);

}  // namespace Dml

#pragma once
// What the parts of the watch of a core's scripts (script_rows.h) share, internal to
// src/dml/relational: an SQL text literal's body and a statement's rows read as text. Each is
// defined once, in the file named above it, with its full description there. Runs on the
// calling thread.
#include <string>
#include <vector>

namespace Data {
class Connection;
}

namespace Dml::Relational::Detail {

// script_table_fingerprints.cpp: the body of an SQL text literal holding the text.
std::string Literal(const std::string& text);

// script_postgres_holds.cpp: the rows of a statement, each row's columns as text (NULL as
// empty); a read that fails throws its error.
std::vector<std::vector<std::string>> ReadTextRows(Data::Connection& connection,
                                                   const std::string& sql, int width);

}  // namespace Dml::Relational::Detail

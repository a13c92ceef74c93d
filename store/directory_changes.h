// A counter that moves whenever a statement may have changed the rows the directory
// pages are made of (extensions, users, their bindings, registrations). Whatever is
// kept in memory from those rows compares the counter it was made at with the current
// one to know it is out of date. Every statement that changes rows runs through
// dbExec, which moves the counter when the statement names one of those tables, so
// no writer can be forgotten; moving it too often only costs a rebuild.
#pragma once

#include <cstdint>
#include <string_view>

uint64_t directoryGeneration();
// Called by dbExec after a statement ran (or failed: it may still have run).
void noteStatementRan(std::string_view sql);

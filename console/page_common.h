// What the console pages do the same way: render a template into the response and read
// the list pages' "page" parameter.
#pragma once

#include "core/json.h"
#include "net/http.h"
#include "store/db.h"

#include <kainjow/mustache.hpp>

#include <cstdint>
#include <string_view>

// The prefix pages put before a template's execution failure.
inline constexpr std::string_view templateRenderError = "Template render error: ";

// Renders page `name` as the HTML reply to `request`, with the form token of its session.
// A failure is logged and answered 500 in plain text: "Template not found: " + name as
// renderTemplate words it, an execution failure with `failurePrefix` in front (empty:
// renderTemplate's own "Template execution error: "). False when the page could not be
// rendered. Console pages may post their forms only to this server.
bool renderPage(const HttpRequest& request, HttpResponse& response, const std::string& name,
                const kainjow::mustache::data& data, std::string_view failurePrefix = templateRenderError,
                int status = 200);

// Rows per page of the console's lists.
inline constexpr std::int64_t listPageSize = 10;

// The query parameter "page": a decimal number of at least 1; anything else, and a page
// so far out that its first row could not be counted, is 1.
std::int64_t listPageNumber(const HttpRequest& request);
// The paging fields of a list record: Page, PrevPage, NextPage, HasPrev, and HasNext
// when the page came back full.
void addPaging(OrderedJson& record, std::int64_t page, size_t rowsShown);

// A form field with the blanks around it removed.
std::string trimmedFormValue(const HttpRequest& request, std::string_view name);

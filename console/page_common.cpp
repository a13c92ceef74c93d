#include "console/page_common.h"

#include "console/session.h"
#include "console/templates.h"
#include "core/log.h"
#include "core/text.h"

#include <charconv>
#include <limits>

namespace {
constexpr std::string_view executionError = "Template execution error: ";
}

bool renderPage(const HttpRequest& request, HttpResponse& response, const std::string& name,
                const kainjow::mustache::data& data, std::string_view failurePrefix, int status) {
    auto page = renderTemplate(name, data, {.formToken = formTokenFor(request)});
    if (page) {
        httpHtml(response, std::move(*page), status);
        // Even a page drawn from an older template (or one whose script was led astray)
        // cannot send its form, the login's password above all, to another host.
        response.setHeader("Content-Security-Policy", "form-action 'self'");
        return true;
    }
    std::string error = page.error().message;
    if (!failurePrefix.empty() && error.starts_with(executionError))
        error = std::string(failurePrefix) + error.substr(executionError.size());
    Log(ERROR, "render", name + ":", error);
    httpError(response, error, 500);
    return false;
}

std::int64_t listPageNumber(const HttpRequest& request) {
    const std::string text = request.query.get("page");
    std::int64_t page = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), page);
    if (ec != std::errc() || end != text.data() + text.size() || page < 1) return 1;
    // The rows skipped, (page - 1) * size, must fit the statement's 64-bit offset.
    if (page - 1 > std::numeric_limits<std::int64_t>::max() / listPageSize) return 1;
    return page;
}

std::string trimmedFormValue(const HttpRequest& request, std::string_view name) {
    return std::string(trimAsciiSpace(request.formValue(name)));
}

void addPaging(OrderedJson& record, std::int64_t page, size_t rowsShown) {
    record["Page"] = page;
    record["PrevPage"] = page - 1;
    record["NextPage"] = page + 1;
    record["HasPrev"] = page > 1;
    record["HasNext"] = rowsShown == static_cast<size_t>(listPageSize);
}

/*
 * Tables that tie each module function and each other failure site to the label, file and line its
 * traceback entry shows, with helpers that add those entries to the pending exception. Binding
 * reads a row's parameter count and names, and its cores setting decides when that argument is
 * converted. Rows are picked by FunctionId or SiteId used as an index, so their order must match
 * those ids. The helpers expect an exception to be set already.
 */
#include "function_table.h"

#include "errors.h"

namespace flowkern {

namespace {

constexpr CoresConversion kNoCores = CoresConversion::kNone;
constexpr CoresConversion kCoresFirst = CoresConversion::kBeforeArrays;
constexpr CoresConversion kCoresLast = CoresConversion::kAfterArrays;

}  // namespace

// clang-format off
const FunctionDescriptor function_table[kFunctionCount] = {
    // name, label, file, binding line, count, parameters, their conversion lines,
    // cores conversion, work, allocation, output view, length-check, kernel and
    // division lines
    {"pure_python", "flowkern.pure_python", "bpr", 8, 5,
     {kNameLinkFlows, kNameCapacity, kNameFftime, kNameAlpha, kNameBeta},
     {kNoLine, kNoLine, kNoLine, kNoLine, kNoLine},
     kNoCores, 9, kNoLine, kNoLine, kNoLine, kNoLine, kNoLine},
    {"bpr_new_array", "flowkern.bpr_new_array", "bpr", 12, 6,
     {kNameLinkFlows, kNameCapacity, kNameFftime, kNameAlpha, kNameBeta, kNameCores},
     {17, 18, 19, 20, 21, 13},
     kCoresFirst, kNoLine, 14, 16, 22, 23, kNoLine},
    {"bpr", "flowkern.bpr", "bpr", 26, 7,
     {kNameCongestedTimes, kNameLinkFlows, kNameCapacity, kNameFftime, kNameAlpha, kNameBeta, kNameCores},
     {29, 30, 31, 32, 33, 34, 27},
     kCoresFirst, kNoLine, kNoLine, kNoLine, 35, 36, kNoLine},
    {"bpr_cython", "flowkern.bpr_cython", "bpr", 41, 7,
     {kNameCongestedTime, kNameLinkFlows, kNameCapacity, kNameFftime, kNameAlpha, kNameBeta, kNameCores},
     {41, 42, 43, 44, 45, 46, 47},
     kCoresLast, kNoLine, kNoLine, kNoLine, 48, 49, 50},
    {"sum_axis1_parallel_pre_allocated", "flowkern.sum_axis1_parallel_pre_allocated", "flowkern", 7, 3,
     {kNameTotals, kNameMultiples, kNameCores},
     {10, 11, 9},
     kCoresFirst, kNoLine, kNoLine, kNoLine, 12, 13, kNoLine},
    {"sum_axis1_parallel", "flowkern.sum_axis1_parallel", "flowkern", 16, 2,
     {kNameMultiples, kNameCores},
     {21, 18},
     kCoresFirst, kNoLine, 19, 20, 22, 23, kNoLine},
    {"sum_axis1_pre_allocated", "flowkern.sum_axis1_pre_allocated", "flowkern", 27, 2,
     {kNameTotals, kNameMultiples},
     {28, 29},
     kNoCores, kNoLine, kNoLine, kNoLine, 30, 31, kNoLine},
    {"sum_axis1_cython", "flowkern.sum_axis1_cython", "flowkern", 37, 3,
     {kNameTotals, kNameMultiples, kNameCores},
     {37, 38, 39},
     kCoresLast, kNoLine, kNoLine, kNoLine, 40, 41, kNoLine},
    {"sum_axis1_cython_single_thread", "flowkern.sum_axis1_cython_single_thread", "flowkern", 54, 2,
     {kNameTotals, kNameMultiples},
     {54, 55},
     kNoCores, kNoLine, kNoLine, kNoLine, 56, 57, kNoLine},
};

// The traceback code cache keeps the label and file pointers without copying the text, so these
// must stay string literals or other storage that is never freed.
const FailureSite failure_sites[kSiteCount] = {
    {"init flowkern", "flowkern", 1},
    {"init flowkern", "bpr", 55},
    {"init flowkern", "views", 1},
    {"init flowkern", "flowkern", 3},
    {"init flowkern", "bpr", 6},
    {"flowkern.memoryview.__new__", "views", 12},
    {"flowkern.acquire_view", "views", 30},
};
// clang-format on

PyObject *fail_at(const FunctionDescriptor &function, int line)
{
    add_traceback_entry(function.label, function.file, line);
    return nullptr;
}

PyObject *fail_converting(const FunctionDescriptor &function, int position)
{
    add_traceback_entry(function.label, function.file, function.parameter_lines[position]);
    add_exception_note("while converting argument '%U' of %s", parameter_name(function, position),
                       function.name);
    return nullptr;
}

// Returns nothing, unlike fail_at, so the caller supplies its own failure value.
void add_site_entry(SiteId site)
{
    const FailureSite &entry = failure_sites[site];
    add_traceback_entry(entry.label, entry.file, entry.line);
}

}  // namespace flowkern

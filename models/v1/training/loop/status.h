#pragma once
// Status lines of the training code and the number forms they use. Every line goes to standard
// output and, when given, to the caller's status callback (the training worker forwards it to
// the training screen).
#include <functional>
#include <string>

namespace ldv::models::v1 {

using StatusCallback = std::function<void(const std::string&)>;

// Prints the line (flushed, so a watching parent process sees it at once) and hands it on.
void emit_status(const std::string& line, const StatusCallback& status = {});

// `value` with exactly `decimals` digits after the point, as Python's "{:.Nf}" writes it.
std::string format_fixed(double value, int decimals);

// Python's round(value, decimals): the correctly rounded decimal, back as a double.
double round_to(double value, int decimals);

}  // namespace ldv::models::v1

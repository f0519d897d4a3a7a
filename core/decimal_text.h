// Numbers written for people in plain decimal notation: the shortest digits
// that read back to the same double, never an exponent, a whole number
// without a decimal point ("2", "1.5", "0.0000001", "-0.25"). Pure function.
#pragma once

#include <string>

namespace vornu {

// "inf", "-inf" and "nan" for the values that have no digits.
std::string plain_decimal_text(double value);

}  // namespace vornu

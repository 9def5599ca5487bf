#include "safe_text.hpp"

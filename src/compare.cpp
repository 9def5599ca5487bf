#include "compare.hpp"

#include "text_width.hpp"

#pragma once
#include "core/asio.hpp"

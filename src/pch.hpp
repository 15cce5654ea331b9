// Heavy third-party headers shared by most translation units.
#pragma once
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>
#include <expected>
#include <string>
#include <vector>
#include <memory>
#include <functional>

#pragma once

// The outside service's constants. They are defined in one place, by the
// product layer (src/service.cpp); ostrum-core only declares them.

#include <array>
#include <string_view>

namespace ostrum::service {

extern const std::string_view global_web_host;       // "www." host of the .com domain
extern const std::string_view global_domain;         // bare .com domain
extern const std::string_view china_web_host;        // "www." host of the .com.cn domain
extern const std::string_view china_domain;          // bare .com.cn domain
extern const std::string_view company_domain;        // the company's .com domain
extern const std::string_view company_china_domain;  // the company's .com.cn domain
extern const std::string_view service_url;           // the hosted application page

// Registrable domains whose cookies the program keeps, in this order:
// service .com, company .com, service .com.cn, company .com.cn.
extern const std::array<std::string_view, 4> registrable_domains;
// The last two of those.
extern const std::array<std::string_view, 2> china_domains;

extern const std::array<std::string_view, 2> auth_cookie_names;

}  // namespace ostrum::service

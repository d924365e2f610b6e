// The outside service this product wraps: its web hosts, the company's
// domains, the application page and the sign-in cookie names.

#include "ostrum/service.hpp"

namespace ostrum::service {

const std::string_view global_web_host = "www.ostrum.com";
const std::string_view global_domain = "ostrum.com";
const std::string_view china_web_host = "www.ostrum.com.cn";
const std::string_view china_domain = "ostrum.com.cn";
const std::string_view company_domain = "veltro.com";
const std::string_view company_china_domain = "veltro.com.cn";
const std::string_view service_url = "https://www.ostrum.com/tessera";

const std::array<std::string_view, 4> registrable_domains = {"ostrum.com", "veltro.com", "ostrum.com.cn",
                                                             "veltro.com.cn"};
const std::array<std::string_view, 2> china_domains = {"ostrum.com.cn", "veltro.com.cn"};

const std::array<std::string_view, 2> auth_cookie_names = {"X-VELTRO-DS-WEB-SESSION-TOKEN",
                                                           "X-VELTRO-WEBAUTH-TOKEN"};

}  // namespace ostrum::service

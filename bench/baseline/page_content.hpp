// What both programs of the page-call benchmark run in the page before their
// measured calls: the page's content leaves the layout. The bare program's
// copy of the page has no bridge and so fills in less of it, and under Xvfb
// the web process paints in software, 10 to 30 ms a frame of a full page;
// with the content shown, those frames would be timed as the program's calls.
#pragma once

namespace plovin::bench {

inline constexpr const char* hide_page_content =
    "for (const e of Array.from(document.body ? document.body.children : [])) e.style.display = 'none';";

}  // namespace plovin::bench

#pragma once

// What a search knows of the nodes (or states) it touched, in pages of
// consecutive ids found through a table of pages. Ids that are near each
// other on the map should be near each other in number (the costed rows
// number nodes along a space-filling curve; edges follow their source node),
// so the ids a search reaches fill the pages it opens and the labels one step
// reads sit close together. A page is opened, every label in it as `Label{}`
// makes it, when a search first asks for one of its labels; afterwards only
// the pages it opened are forgotten, so a search costs in proportion to what
// it touched, never to the size of the graph.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace search::detail {

template <typename Label>
class PagedLabels {
 public:
  // Ready for ids below `count`.
  void prepare(std::size_t count) {
    const std::size_t pages = (count + kPageIds - 1) / kPageIds;
    if (page_table_.size() != pages) page_table_.assign(pages, nullptr);
  }

  // Starts loading the label of `id`, if its page is open, ahead of at(id).
  [[gnu::always_inline]] void prefetch(std::uint32_t id) const {
    if (const Label* page = page_table_[id >> kPageBits]) __builtin_prefetch(&page[id & kPageMask]);
  }

  // The label of `id`; null when its page was never opened in this search (a
  // fresh label when it was but `id` itself was never asked for), or when
  // `id` is past the ids prepared for.
  const Label* find(std::uint32_t id) const {
    if (std::size_t{id >> kPageBits} >= page_table_.size()) return nullptr;
    const Label* page = page_table_[id >> kPageBits];
    return page != nullptr ? &page[id & kPageMask] : nullptr;
  }
  // The label of `id` (below the count prepared for), fresh on first use.
  [[gnu::always_inline]] Label& at(std::uint32_t id) {
    return at(id, [](Label*, std::uint32_t) {});
  }
  // The same; `on_open(page, first_id)` sees a page's fresh labels when it opens.
  template <typename OnOpen>
  [[gnu::always_inline]] Label& at(std::uint32_t id, OnOpen&& on_open) {
    Label* page = page_table_[id >> kPageBits];
    if (page == nullptr) [[unlikely]] {
      page = open_page(id >> kPageBits);
      on_open(page, id & ~kPageMask);
    }
    return page[id & kPageMask];
  }
  static constexpr std::uint32_t page_ids() { return kPageIds; }
  // How many pages this search has opened.
  std::size_t open_pages() const { return open_pages_.size(); }

  // Forgets every label, and keeps the first `keep_bytes` of pages for the
  // next search.
  void clear_and_trim(std::size_t keep_bytes) {
    for (const std::uint32_t page_id : open_pages_) page_table_[page_id] = nullptr;
    open_pages_.clear();
    const std::size_t keep_pages = keep_bytes / sizeof(Page);
    if (storage_.size() > keep_pages) storage_.resize(keep_pages);
  }

 private:
  static constexpr std::uint32_t kPageBits = 6;
  static constexpr std::uint32_t kPageIds = std::uint32_t{1} << kPageBits;
  static constexpr std::uint32_t kPageMask = kPageIds - 1;
  using Page = std::array<Label, kPageIds>;

  [[gnu::noinline]] Label* open_page(std::uint32_t page_id) {
    if (open_pages_.size() == storage_.size()) storage_.push_back(std::make_unique_for_overwrite<Page>());
    Label* page = storage_[open_pages_.size()]->data();
    std::fill_n(page, kPageIds, Label{});
    open_pages_.push_back(page_id);
    page_table_[page_id] = page;
    return page;
  }

  std::vector<Label*> page_table_;              // by id >> kPageBits; null: not open in this search
  std::vector<std::unique_ptr<Page>> storage_;  // pages, reused from search to search
  std::vector<std::uint32_t> open_pages_;       // ids of the pages open in this search, in opening order
};

}  // namespace search::detail

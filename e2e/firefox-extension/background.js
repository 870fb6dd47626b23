// Firefox's WebDriver BiDi reaches no extension context but a tab, and may
// not navigate one to an extension page: the extension opens its page itself,
// and the driver finds it among the tabs.
browser.tabs.create({ url: 'page.html' });

/*
 * Gives every new web view an engine-less NullWebViewBackend, whatever its context.
 */
namespace tandrel::webview
{

std::unique_ptr<WebViewBackend> createDefaultWebViewBackend (WebViewBackendContext)
{
    return std::make_unique<NullWebViewBackend>();
}

} // namespace tandrel::webview

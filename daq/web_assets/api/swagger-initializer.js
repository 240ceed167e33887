// The API page shows the server's own document; every other option keeps the viewer's default.
window.onload = function () {
  window.ui = SwaggerUIBundle({
    url: "/openapi.json",
    dom_id: "#swagger-ui",
    layout: "BaseLayout",
  });
};

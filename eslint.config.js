// Lint for the control page and its tests: the recommended rules plus those that catch real faults.
import js from "@eslint/js";
import globals from "globals";

export default [
  { ignores: ["build/", "node_modules/", "artifacts/", "tests/**/out/"] },
  js.configs.recommended,
  {
    languageOptions: { ecmaVersion: 2022, sourceType: "module" },
    linterOptions: { reportUnusedDisableDirectives: "error" },
    rules: {
      "no-unused-vars": "error",
      "no-undef": "error",
      eqeqeq: ["error", "always"],
      "prefer-const": "error",
      "no-new-func": "error",
    },
  },
  // The page runs in the host's web view; the phone remote in a phone's browser.
  { files: ["page/js/**/*.js", "relay/remote/js/**/*.js"], languageOptions: { globals: globals.browser } },
  // Tests and tooling run on node; the browser tests also hand functions to the page to run there.
  { files: ["page/tests/**/*.js", "relay/remote/tests/**/*.js", "tests/e2e/**/*.js", "*.js"],
    languageOptions: { globals: globals.node } },
  {
    files: ["page/tests/browser/**/*.js", "page/tests/support/**/*.js", "relay/remote/tests/browser/**/*.js",
      "relay/remote/tests/support/**/*.js", "tests/e2e/**/*.js"],
    languageOptions: { globals: globals.browser },
  },
];

{
  "targets": [
    {
      "target_name": "quazel",
      "sources": [
        "src/addon.cpp",
        "<!@(node tools/sources.js sources)"
      ],
      "include_dirs": [
        "<!@(node -p \"require('node-addon-api').include_dir\")",
        "<!@(node tools/sources.js include)"
      ],
      "defines": ["NAPI_VERSION=8", "NODE_ADDON_API_DISABLE_DEPRECATED"],
      "cflags!": ["-fno-exceptions"],
      "cflags_cc!": ["-fno-exceptions", "-std=gnu++17", "-std=gnu++1y", "-fno-rtti"],
      "cflags_cc": ["-std=c++20", "-fexceptions", "-O2"],
      "cflags": ["-fvisibility=hidden"],
      "libraries": ["-lpthread"]
    }
  ]
}

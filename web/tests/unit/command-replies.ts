// Recorded by the native test ManifestReplies (ORVIK_UPDATE_REPLIES=1 rewrites it); do not edit.
export const replies = {
  "box_current": {
    "none": null,
    "unnamed": {
      "name": null,
      "host": "127.0.0.1",
      "port": 35255,
      "scheme": "http",
      "pinned": false,
      "lan_host": "127.0.0.1",
      "public_host": null
    },
    "named": {
      "name": "Studio",
      "host": "127.0.0.1",
      "port": 35255,
      "scheme": "http",
      "pinned": false,
      "lan_host": "127.0.0.1",
      "public_host": "studio.example.net"
    }
  },
  "box_manual_add": {
    "unnamed": {
      "name": null,
      "host": "127.0.0.1",
      "port": 35255,
      "scheme": "http",
      "pinned": false,
      "lan_host": "127.0.0.1",
      "public_host": null
    },
    "named": {
      "name": "Studio",
      "host": "127.0.0.1",
      "port": 35255,
      "scheme": "http",
      "pinned": false,
      "lan_host": "127.0.0.1",
      "public_host": "studio.example.net"
    }
  },
  "box_fetch_cert": {
    "self_signed": {
      "sha256_hex": "a9d471573c9aced936e58ff17546327b6e3403769139a567873edfabb7576676",
      "subject": "orvik-test",
      "not_after": "Dec 14 15:32:35 2027 +00:00"
    }
  },
  "box_enrol": {
    "pinned": {
      "name": null,
      "host": "127.0.0.1",
      "port": 39721,
      "scheme": "https",
      "pinned": true,
      "lan_host": "127.0.0.1",
      "public_host": null
    }
  },
  "box_recents": {
    "two": [
      {
        "name": null,
        "host": "127.0.0.1",
        "port": 39721,
        "scheme": "https",
        "pinned": true,
        "lan_host": "127.0.0.1",
        "public_host": null
      },
      {
        "name": "Studio",
        "host": "127.0.0.1",
        "port": 35255,
        "scheme": "http",
        "pinned": false,
        "lan_host": "127.0.0.1",
        "public_host": "studio.example.net"
      }
    ]
  },
  "box_probe_recents": {
    "two": [
      {
        "host": "127.0.0.1",
        "port": 39721,
        "reachable": true
      },
      {
        "host": "127.0.0.1",
        "port": 35255,
        "reachable": true
      }
    ]
  },
  "box_reconnect": {
    "known": {
      "name": "Studio",
      "host": "127.0.0.1",
      "port": 35255,
      "scheme": "http",
      "pinned": false,
      "lan_host": "127.0.0.1",
      "public_host": "studio.example.net"
    }
  },
  "box_forget_recent": {
    "one_left": [
      {
        "name": "Studio",
        "host": "127.0.0.1",
        "port": 35255,
        "scheme": "http",
        "pinned": false,
        "lan_host": "127.0.0.1",
        "public_host": "studio.example.net"
      }
    ]
  },
  "box_meta_version": {
    "warn": {
      "backend_version": "2.4.1",
      "os_version": "1.9.0",
      "min_app_version": "0.5.0",
      "enforcement": "warn"
    }
  },
  "auth_capabilities": {
    "all": {
      "password": true,
      "otp": true,
      "totp": true,
      "password_min_length": 8
    }
  },
  "auth_identify": {
    "password": {
      "next": "password"
    },
    "provider": {
      "next": "provider",
      "label": "Okta"
    }
  },
  "auth_request_otp": {
    "sent": null
  },
  "auth_verify_otp": {
    "session": {
      "kind": "session",
      "user": {
        "id": "u1",
        "email": "a@b.c",
        "name": "Ada"
      },
      "expires_in": 3600,
      "must_set_password": false
    }
  },
  "auth_password_login": {
    "session": {
      "kind": "session",
      "user": {
        "id": "u1",
        "email": "a@b.c",
        "name": "Ada"
      },
      "expires_in": 3600,
      "must_set_password": false
    },
    "mfa": {
      "kind": "mfa_required",
      "pre_auth_token": "P",
      "expires_in": 300
    }
  },
  "auth_is_locked": {
    "signed_in": false
  },
  "auth_ensure_fresh": {
    "session": {
      "user": {
        "id": "u1",
        "email": "a@b.c",
        "name": "Ada"
      },
      "expires_in": 3600,
      "must_set_password": false
    },
    "none": null
  },
  "auth_debug_snapshot": {
    "session": {
      "has_session": true,
      "expires_in": 3600,
      "refresh_skew_seconds": 450,
      "last_refresh_at": null,
      "last_refresh_error_at": null,
      "last_refresh_error": null,
      "last_signout_reason": null,
      "last_signout_at": null,
      "refresh_count": 0,
      "debug_enabled": false
    }
  },
  "chat_list_threads": {
    "two": {
      "data": [
        {
          "id": "t1",
          "user_id": "u1",
          "organization_id": null,
          "name": "Plans",
          "summary": null,
          "tags": [
            "a"
          ],
          "metadata": {
            "k": 1
          },
          "space_id": null,
          "summary_updated_at": null,
          "created_at": "c",
          "updated_at": "u",
          "pinned": true
        },
        {
          "id": "t2",
          "user_id": "u1",
          "organization_id": null,
          "name": null,
          "summary": null,
          "tags": [],
          "metadata": null,
          "space_id": null,
          "summary_updated_at": null,
          "created_at": "c",
          "updated_at": "u",
          "pinned": false
        }
      ],
      "next_cursor": "n"
    }
  },
  "chat_create_thread": {
    "untitled": {
      "id": "t2",
      "user_id": "u1",
      "organization_id": null,
      "name": null,
      "summary": null,
      "tags": [],
      "metadata": null,
      "space_id": null,
      "summary_updated_at": null,
      "created_at": "c",
      "updated_at": "u",
      "pinned": false
    }
  },
  "chat_update_thread": {
    "pinned": {
      "id": "t1",
      "user_id": "u1",
      "organization_id": null,
      "name": "Plans",
      "summary": null,
      "tags": [
        "a"
      ],
      "metadata": {
        "k": 1
      },
      "space_id": null,
      "summary_updated_at": null,
      "created_at": "c",
      "updated_at": "u",
      "pinned": true
    }
  },
  "chat_rewind": {
    "thread": {
      "id": "t1",
      "user_id": "u1",
      "organization_id": null,
      "name": "Plans",
      "summary": null,
      "tags": [
        "a"
      ],
      "metadata": {
        "k": 1
      },
      "space_id": null,
      "summary_updated_at": null,
      "created_at": "c",
      "updated_at": "u",
      "pinned": true
    }
  },
  "chat_delete_thread": {
    "deleted": null
  },
  "chat_list_messages": {
    "two": {
      "data": [
        {
          "id": "m1",
          "thread_id": "t1",
          "index": 0,
          "role": "user",
          "content": "Hi",
          "reasoning_content": null,
          "model_id": null,
          "is_streaming": false,
          "streaming_status": null,
          "feedback": null,
          "attachment_ids": [],
          "tool_activity": [],
          "created_at": "c"
        },
        {
          "id": "m2",
          "thread_id": "t1",
          "index": 1,
          "role": "assistant",
          "content": "Hello",
          "reasoning_content": "r",
          "model_id": "m",
          "is_streaming": false,
          "streaming_status": null,
          "feedback": null,
          "attachment_ids": [
            "a1"
          ],
          "tool_activity": [
            {
              "call_id": "c1",
              "name": "search_web",
              "duration_seconds": 0.5,
              "blocked": false,
              "sources": [
                {
                  "url": "https://e.example",
                  "title": "E",
                  "index": 1
                }
              ],
              "detail": "q",
              "content_offset": 0
            }
          ],
          "created_at": "c"
        }
      ],
      "next_cursor": null
    }
  },
  "chat_export_thread": {
    "markdown": {
      "content": "# Plans",
      "content_type": "text/markdown",
      "filename": "plans.md"
    }
  },
  "chat_capabilities": {
    "search": {
      "training": false,
      "adapters": false,
      "reasoning": false,
      "search": true
    }
  },
  "chat_stream_stop": {
    "none": null
  },
  "chat_uploads_save": {
    "saved": "/tmp/orvik-auth-sIbdCl/Downloads/a.txt"
  },
  "chat_uploads_delete": {
    "deleted": null
  },
  "chat_uploads_delete_permanent": {
    "deleted": null
  },
  "auth_logout": {
    "signed_out": null
  },
  "auth_totp_verify": {
    "session": {
      "user": {
        "id": "u1",
        "email": "a@b.c",
        "name": "Ada"
      },
      "expires_in": 3600,
      "must_set_password": false
    }
  },
  "auth_logout_all": {
    "signed_out": null
  },
  "auth_change_password": {
    "changed": null
  },
  "auth_directory_start": {
    "opened": {
      "ticket": "T1"
    }
  },
  "auth_directory_poll": {
    "pending": {
      "pending": true
    },
    "session": {
      "kind": "session",
      "user": {
        "id": "u1",
        "email": "a@b.c",
        "name": "Ada"
      },
      "expires_in": 3600,
      "must_set_password": false
    }
  },
  "auth_enrolment_peek": {
    "invited": {
      "email": "new@b.c",
      "expires_at": "2030-01-02T03:04:05Z"
    }
  },
  "auth_enrolment_complete": {
    "session": {
      "user": {
        "id": "u1",
        "email": "a@b.c",
        "name": "Ada"
      },
      "expires_in": 3600,
      "must_set_password": false
    }
  },
  "account_get_me": {
    "minimal": {
      "id": "u1",
      "email": "a@b.c",
      "name": null,
      "is_active": true,
      "is_verified": true,
      "is_platform_admin": false,
      "is_orvik_admin": false,
      "custom_rate_limit_per_minute": null,
      "created_at": "2026-01-02T03:04:05Z",
      "last_login": null,
      "totp_enabled": false,
      "password_set_at": null,
      "must_set_password": false
    }
  },
  "account_get_usage": {
    "week": {
      "range_days": 7,
      "total_requests": 3,
      "total_tokens": 30,
      "input_tokens": 10,
      "output_tokens": 20,
      "daily": [
        {
          "date": "2026-03-01",
          "requests": 3,
          "input_tokens": 10,
          "output_tokens": 20,
          "tokens": 30
        }
      ],
      "models": [
        {
          "model": "m",
          "requests": 3,
          "input_tokens": 10,
          "output_tokens": 20,
          "tokens": 30
        }
      ]
    }
  },
  "account_list_api_keys": {
    "one": [
      {
        "id": "k1",
        "user_id": "u1",
        "name": "ci",
        "prefix": "sk-ab",
        "is_active": true,
        "created_at": "2026-01-02T03:04:05Z",
        "expires_at": "2027-01-01T00:00:00Z",
        "last_used_at": null
      }
    ]
  },
  "account_create_api_key": {
    "created": {
      "id": "k1",
      "user_id": "u1",
      "name": "ci",
      "prefix": "sk-ab",
      "is_active": true,
      "created_at": "2026-01-02T03:04:05Z",
      "expires_at": null,
      "last_used_at": null,
      "full_api_key": "sk-ab-0123"
    }
  },
  "account_revoke_api_key": {
    "revoked": null
  },
  "copy_api_key_30s": {
    "copied": null
  },
  "totp_enroll": {
    "enrolment": {
      "secret": "JBSWY3DPEHPK3PXP",
      "otpauth_uri": "otpauth://totp/Orvik:a%40b.c?secret=JBSWY3DPEHPK3PXP"
    }
  },
  "totp_confirm": {
    "codes": {
      "recovery_codes": [
        "a1b2-c3d4"
      ]
    }
  },
  "skills_list": {
    "one": [
      {
        "name": "notes",
        "description": "Notes",
        "version": "1.0",
        "tags": [
          "writing"
        ]
      }
    ]
  },
  "skills_list_own": {
    "two": [
      {
        "id": "s1",
        "name": "notes",
        "description": "Meeting notes",
        "version": "1.0",
        "tags": [
          "writing"
        ],
        "content": "# Notes",
        "revision": 3,
        "enabled": true,
        "organization_id": "o1",
        "created_by": "u1",
        "created_at": "c",
        "updated_at": "u",
        "resources": [
          {
            "id": "r1",
            "filename": "agenda.md",
            "mime": "text/markdown",
            "size_bytes": 120,
            "sha256": "9f2c"
          }
        ],
        "resource_count": 1
      },
      {
        "id": "s2",
        "name": "draft",
        "description": "",
        "version": "",
        "tags": [],
        "content": "",
        "revision": 1,
        "enabled": false,
        "organization_id": null,
        "created_by": null,
        "created_at": "c",
        "updated_at": "u",
        "resources": [],
        "resource_count": 0
      }
    ]
  },
  "skills_get_own": {
    "full": {
      "id": "s1",
      "name": "notes",
      "description": "Meeting notes",
      "version": "1.0",
      "tags": [
        "writing"
      ],
      "content": "# Notes",
      "revision": 3,
      "enabled": true,
      "organization_id": "o1",
      "created_by": "u1",
      "created_at": "c",
      "updated_at": "u",
      "resources": [
        {
          "id": "r1",
          "filename": "agenda.md",
          "mime": "text/markdown",
          "size_bytes": 120,
          "sha256": "9f2c"
        }
      ],
      "resource_count": 1
    }
  },
  "skills_create_own": {
    "bare": {
      "id": "s2",
      "name": "draft",
      "description": "",
      "version": "",
      "tags": [],
      "content": "",
      "revision": 1,
      "enabled": false,
      "organization_id": null,
      "created_by": null,
      "created_at": "c",
      "updated_at": "u",
      "resources": [],
      "resource_count": 0
    }
  },
  "skills_update_own": {
    "full": {
      "id": "s1",
      "name": "notes",
      "description": "Meeting notes",
      "version": "1.0",
      "tags": [
        "writing"
      ],
      "content": "# Notes",
      "revision": 3,
      "enabled": true,
      "organization_id": "o1",
      "created_by": "u1",
      "created_at": "c",
      "updated_at": "u",
      "resources": [
        {
          "id": "r1",
          "filename": "agenda.md",
          "mime": "text/markdown",
          "size_bytes": 120,
          "sha256": "9f2c"
        }
      ],
      "resource_count": 1
    }
  },
  "skills_upload_own_resource": {
    "file": {
      "id": "r1",
      "filename": "agenda.md",
      "mime": "text/markdown",
      "size_bytes": 120,
      "sha256": "9f2c"
    }
  },
  "skills_delete_own_resource": {
    "deleted": null
  },
  "skills_delete_own": {
    "deleted": null
  },
  "mcp_list_own_servers": {
    "two": {
      "data": [
        {
          "id": "m1",
          "name": "wiki",
          "description": "Wiki",
          "url": "https://wiki.example.com/mcp",
          "transport": "http",
          "auth_mode": "person",
          "has_extra_headers": false,
          "has_auth_token": false,
          "has_my_token": true,
          "user_variables": [
            {
              "name": "TEAM",
              "header": "X-Team"
            }
          ],
          "enabled_for_me": true,
          "effective_credential": "personal",
          "enabled": true,
          "last_connected_at": "t",
          "last_error": null,
          "tools": [
            {
              "name": "search",
              "description": "Finds"
            }
          ],
          "created_at": "c",
          "updated_at": "u"
        },
        {
          "id": "m2",
          "name": "crm",
          "description": "",
          "url": "u",
          "transport": "sse",
          "auth_mode": "person",
          "has_extra_headers": false,
          "has_auth_token": true,
          "has_my_token": false,
          "user_variables": [],
          "enabled_for_me": true,
          "effective_credential": "",
          "enabled": true,
          "last_connected_at": null,
          "last_error": null,
          "tools": [],
          "created_at": "c",
          "updated_at": "u"
        }
      ],
      "outbound_enabled": true
    }
  },
  "mcp_set_enabled": {
    "full": {
      "id": "m1",
      "name": "wiki",
      "description": "Wiki",
      "url": "https://wiki.example.com/mcp",
      "transport": "http",
      "auth_mode": "person",
      "has_extra_headers": false,
      "has_auth_token": false,
      "has_my_token": true,
      "user_variables": [
        {
          "name": "TEAM",
          "header": "X-Team"
        }
      ],
      "enabled_for_me": true,
      "effective_credential": "personal",
      "enabled": true,
      "last_connected_at": "t",
      "last_error": null,
      "tools": [
        {
          "name": "search",
          "description": "Finds"
        }
      ],
      "created_at": "c",
      "updated_at": "u"
    }
  },
  "mcp_set_my_token": {
    "defaults": {
      "id": "m2",
      "name": "crm",
      "description": "",
      "url": "u",
      "transport": "sse",
      "auth_mode": "person",
      "has_extra_headers": false,
      "has_auth_token": true,
      "has_my_token": false,
      "user_variables": [],
      "enabled_for_me": true,
      "effective_credential": "",
      "enabled": true,
      "last_connected_at": null,
      "last_error": null,
      "tools": [],
      "created_at": "c",
      "updated_at": "u"
    }
  },
  "mcp_test_own_server": {
    "passed": {
      "ok": true,
      "tools": 1,
      "tool_list": [
        {
          "name": "search",
          "description": "Finds"
        }
      ],
      "error": null,
      "credential": "personal"
    },
    "failed": {
      "ok": false,
      "tools": 0,
      "tool_list": [],
      "error": "The CRM refused the connection.",
      "credential": null
    }
  },
  "mcp_list_requests": {
    "one": [
      {
        "id": "q1",
        "name": "tm",
        "url": "https://tm.example.com/mcp",
        "host": "tm.example.com",
        "status": "pending",
        "personal_token_intended": true,
        "requester_user_id": "u1",
        "requester_email": "a@b.c",
        "requester_name": null,
        "server_id": null,
        "created_at": "c",
        "resolved_at": null
      }
    ]
  },
  "mcp_create_request": {
    "pending": {
      "id": "q1",
      "name": "tm",
      "url": "https://tm.example.com/mcp",
      "host": "tm.example.com",
      "status": "pending",
      "personal_token_intended": true,
      "requester_user_id": "u1",
      "requester_email": "a@b.c",
      "requester_name": null,
      "server_id": null,
      "created_at": "c",
      "resolved_at": null
    }
  },
  "box_clear": {
    "cleared": null
  }
} as const;

# SPDX-License-Identifier: Apache-2.0
"""The release of this module."""

__version__ = "1.1.0"
